// The JavaScript builder makes the same bytes as the project's C++ one, as
// written by the m2lk-fixture tool, so that both sides test the same files.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';
import { run, scratchDir } from '../support/native.js';

test('models and skins match m2lk-fixture\'s', (t) => {
  // Sizes that are and are not a multiple of the pattern's 8-byte step;
  // skins of records alone, and with most of their bytes past the records.
  const cases = [[65536, 3, 2, 16384], [1001, 2, 4, 1003], [304, 0, 1, 144], [4096, 1, 2, 100000, 7300]];
  for (const [modelBytes, cameras, skins, skinBytes, recordBytes = skinBytes - 48 - 64] of cases) {
    const dir = scratchDir(t);
    const args = ['m.m2', modelBytes, cameras, skins, skinBytes, ...(recordBytes === skinBytes - 112 ? [] : [recordBytes])];
    const { status } = run(dir, 'm2lk-fixture', args.map(String));
    assert.equal(status, 0);
    const read = (name) => new Uint8Array(readFileSync(join(dir, name)));
    assert.deepEqual(buildModel(modelWithCamerasAtEnd(modelBytes, cameras)), read('m.m2'));
    for (let i = 0; i < skins; i++) {
      // The tool's skins: half the record bytes submeshes, half texture units.
      const submeshes = Math.floor(recordBytes / 2 / 48);
      const units = Math.floor(recordBytes / 2 / 24);
      const shape = { ...wellFormedSkin(submeshes, units, 16, 0), size: skinBytes, seed: 10 + i };
      assert.deepEqual(buildSkin(shape), read(`m0${i}.skin`), `skin ${i}`);
    }
  }
});

// The module's memory: sized once a call, given back after it, so that it
// does not grow from call to call, and large enough for a 512 MiB model.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, convertModel, convertSkin, memorySize } from '../index.js';
import { buildModel, buildSkin, get32, modelWithCamerasAtEnd, put32, wellFormedSkin } from '../support/fixture.js';

const MiB = 1024 * 1024;

test('a refused input takes no memory: it is refused from its head', () => {
  const before = memorySize();
  // 64 MiB, more than the module has, with its camera table past the end.
  const model = buildModel({ size: 64 * MiB, cameraCount: 2, cameraOffset: 64 * MiB - 116 });
  assert.throws(() => convertModel(model), M2lkError);
  assert.equal(memorySize(), before);
});

test('the memory does not grow from call to call', () => {
  const model = buildModel(modelWithCamerasAtEnd(8 * MiB, 64));
  const skin = buildSkin({ ...wellFormedSkin(50000, 180000, 16, 8), seed: 4 });
  const first = convertModel(model);
  const after = memorySize();
  assert.ok(after >= first.length, `${after} bytes of memory for a ${first.length}-byte output`);
  for (let i = 0; i < 100; i++) {
    assert.deepEqual(convertModel(model), first);
    convertSkin(skin);
    assert.equal(memorySize(), after, `after ${i + 2} conversions`);
  }
});

test('a 512 MiB model converts', () => {
  const size = 512 * MiB;
  const model = buildModel(modelWithCamerasAtEnd(size, 64));
  const out = convertModel(model);
  assert.equal(out.length, size + 64 * 100);
  assert.equal(get32(out, 0x004), 264);
  assert.equal(get32(out, 0x114), size);
  assert.equal(Buffer.compare(out.subarray(0x118, size), model.subarray(0x118)), 0);
  // The appended cameras are those of a small model with the same table,
  // whose conversion the other tests check against the native one.
  const small = new Uint8Array(304 + 64 * 116);
  small.set(model.subarray(0, 304));
  small.set(model.subarray(size - 64 * 116), 304);
  put32(small, 0x114, 304);
  const smallOut = convertModel(small);
  assert.equal(Buffer.compare(out.subarray(size), smallOut.subarray(small.length)), 0);
  assert.equal(Buffer.compare(out.subarray(0, 0x110), smallOut.subarray(0, 0x110)), 0);
});

// One compressed archive made three ways from the same tree and the same
// older archive: by m2lk-batch --compress --mpq of the native build
// (M2LK_NATIVE_DIR), by the Windows m2lk-batch.exe under wine (the folder
// M2LK_WINDOWS_DIR, a build/windows; without it that way is skipped, and
// .ci/run runs this file again once the Windows build is made), and by
// makeArchive(files, { compress: true, older }). The tree has a model to
// convert with its skins, a texture and other files; the older archive has
// an entry the tree replaces and entries carried over. The three must be the
// same bytes: one zlib release and one layout on every platform.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import test from 'node:test';

import { convertModel, convertSkin, makeArchive } from '../index.js';
import { pattern, text } from '../support/archive.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';
import { nativeProgram, scratchDir } from '../support/native.js';

const windowsDir = process.env.M2LK_WINDOWS_DIR;

const model = buildModel(modelWithCamerasAtEnd(60000, 3));
const tree = [
  ['Creature/Bear/Bear.m2', model, 'model'],
  ['Creature/Bear/Bear00.skin', buildSkin(wellFormedSkin(3, 5)), 'skin'],
  ['Creature/Bear/Bear01.skin', buildSkin(wellFormedSkin(40, 90)), 'skin'],
  // A texture of sectors that shrink and sectors that do not.
  ['Creature/Bear/Bear.blp', new Uint8Array([...text(20000, 1), ...pattern(9000, 2)])],
  ['Creature/Bear/Bear0000-00.anim', pattern(7000, 3)],
  ['World/notes.txt', text(50000, 4)],
];
const older = makeArchive([
  { name: 'Creature/Bear/Bear.blp', bytes: text(3000, 5) }, // the tree's replaces it
  { name: 'Interface/old.txt', bytes: text(20000, 6) },
  { name: 'Sound/a.wav', bytes: pattern(5000, 7) },
  { name: 'Sound/empty', bytes: new Uint8Array(0) },
], { compress: true });

// What m2lk-batch stores: models and skins converted, other files as they are.
const files = tree.map(([name, bytes, kind]) => ({
  name,
  bytes: kind === 'model' ? convertModel(bytes) : kind === 'skin' ? convertSkin(bytes) : bytes,
}));

// Writes the tree to data/ and the older archive to patch.MPQ in a scratch
// folder, runs `command` there with m2lk-batch's arguments, and returns the
// archive it leaves.
function batchArchive(t, command) {
  const dir = scratchDir(t);
  for (const [name, bytes] of tree) {
    const path = join(dir, 'data', name);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
  }
  writeFileSync(join(dir, 'patch.MPQ'), older);
  const [program, ...args] = [...command, '--compress', '--mpq', 'patch.MPQ', 'data'];
  const r = spawnSync(program, args, { cwd: dir, encoding: 'utf8', timeout: 300000 });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `${program}: ${r.stderr}`);
  return new Uint8Array(readFileSync(join(dir, 'patch.MPQ')));
}

test('a compressed archive over an older one: m2lk-batch, m2lk-batch.exe under wine and makeArchive give the same bytes', async (t) => {
  const expected = makeArchive(files, { compress: true, older });
  // What the tree holds makes a difference: converted, compressed, carried.
  assert.notDeepEqual(files[0].bytes, model);
  assert.ok(expected.length < makeArchive(files, { older }).length);
  assert.notDeepEqual(expected, makeArchive(files, { compress: true }));

  await t.test('m2lk-batch', (t) => {
    assert.deepEqual(batchArchive(t, [nativeProgram('m2lk-batch')]), expected);
  });
  await t.test('m2lk-batch.exe under wine', { skip: windowsDir ? false : 'M2LK_WINDOWS_DIR is not set' }, (t) => {
    const exe = resolve(windowsDir, 'm2lk-batch.exe');
    assert.deepEqual(batchArchive(t, ['wine', exe, '-j', '3']), expected);
  });
});

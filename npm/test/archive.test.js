// makeArchive against the native writer (the m2lk library's writeArchive,
// through m2lk-archive-tool): the same names and bytes give the same archive,
// byte for byte, and the same refusals.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, convertModel, convertSkin, makeArchive } from '../index.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';
import { nativeArchive, pattern } from '../support/archive.js';

test('the archive of names and bytes is the native writer\'s, byte for byte', async (t) => {
  const model = buildModel(modelWithCamerasAtEnd(4000, 2));
  const skin = buildSkin(wellFormedSkin(3, 5));
  const cases = [
    ['no files', []],
    ['one empty file', [['empty.blp', new Uint8Array(0)]]],
    ['a mixed tree', [
      ['Creature/Bear/Bear.m2', model, 'model'],
      ['Creature/Bear/Bear00.skin', skin, 'skin'],
      ['Creature\\Bear\\Bear0000-00.anim', pattern(3000, 1)],
      ['World/dïr 狼/ülk.blp', pattern(70000, 2)],
      ['World/empty', new Uint8Array(0)],
      ['a', pattern(1, 3)],
    ]],
    ['many files in many folders', Array.from({ length: 500 }, (_, i) => [`d${i % 7}/s${i % 31}/F${i}.blp`, pattern(i * 11 % 997, i)])],
  ];
  for (const [label, files] of cases) {
    await t.test(label, (t) => {
      const native = nativeArchive(t, files);
      assert.equal(native.status, 0, native.stderr);
      // The package is given what the native writer stores: converted models and skins.
      const inMemory = files.map(([name, bytes, source]) => ({
        name,
        bytes: source === 'model' ? convertModel(bytes) : source === 'skin' ? convertSkin(bytes) : bytes,
      }));
      const archive = makeArchive(inMemory);
      assert.ok(archive instanceof Uint8Array);
      assert.deepEqual(archive, native.archive);
      // In any order, the same archive.
      assert.deepEqual(makeArchive([...inMemory].reverse()), archive);
    });
  }
});

test('a name the archive cannot hold is refused with the native writer\'s reason', async (t) => {
  const b = pattern(10, 1);
  const cases = [
    ['names that differ only in case', [['creature/Bear.m2', b], ['Creature/bear.m2', b]], 0],
    ['a name with ".."', [['ok', b], ['../up', b]], 1],
    ['the name of the (listfile)', [['(LISTFILE)', b]], 0],
  ];
  for (const [label, files, refused] of cases) {
    await t.test(label, (t) => {
      const native = nativeArchive(t, files);
      assert.equal(native.status, 1);
      const reasons = native.stderr.split('\n').filter((l) => l.includes(`/tree/${refused}/`));
      assert.equal(reasons.length, 1, native.stderr);
      const reason = reasons[0].slice(reasons[0].indexOf(': ', reasons[0].indexOf('/tree/')) + 2);
      assert.throws(() => makeArchive(files.map(([name, bytes]) => ({ name, bytes }))), (e) => {
        assert.ok(e instanceof M2lkError);
        assert.equal(e.file, refused);
        assert.equal(e.reason, reason);
        return true;
      });
    });
  }
});

test('makeArchive checks its arguments', () => {
  assert.throws(() => makeArchive('x'), TypeError);
  assert.throws(() => makeArchive([{ name: 1, bytes: new Uint8Array(1) }]), TypeError);
  assert.throws(() => makeArchive([{ name: 'a', bytes: [1, 2] }]), TypeError);
});

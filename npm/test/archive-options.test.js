// makeArchive with options against the native writer (the m2lk library's
// writeArchive with compression and over readArchive's entries of an older
// archive, through m2lk-archive-tool -z and -o): the same files give the
// same archive, byte for byte, and an older archive is refused in the same
// words.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, archiveLayout, convertModel, convertSkin, makeArchive, packEntry } from '../index.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';
import { nativeArchive, pattern, text, withoutName } from '../support/archive.js';

const model = buildModel(modelWithCamerasAtEnd(4000, 2));
const skin = buildSkin(wellFormedSkin(3, 5));

// The package is given what the native writer stores: converted models and skins.
const inMemory = (files) => files.map(([name, bytes, source]) => ({
  name,
  bytes: source === 'model' ? convertModel(bytes) : source === 'skin' ? convertSkin(bytes) : bytes,
}));

// The native writer's archive, which must be written.
function native(t, files, options) {
  const r = nativeArchive(t, files, 4, options);
  assert.equal(r.status, 0, r.stderr);
  return r.archive;
}

// The compressed archive as a stream writer makes it: each file packed in
// turn, the layout of the stored sizes, then head, stored bytes and tail.
function streamed(given) {
  const packed = given.map((f) => packEntry(f.bytes));
  const layout = archiveLayout(given.map((f, i) => ({ name: f.name, size: f.bytes.length, storedSize: packed[i]?.length })), { compress: true });
  const parts = [layout.head, ...layout.order.map((i) => packed[i] ?? given[i].bytes), layout.tail];
  const whole = new Uint8Array(layout.size);
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  assert.equal(at, layout.size);
  return whole;
}

test('a compressed archive is the native writer\'s, byte for byte', async (t) => {
  const cases = [
    ['no files', []],
    ['one empty file', [['empty.blp', new Uint8Array(0)]]],
    ['files no larger than their sector offset table', [['a', pattern(1, 1)], ['b', text(8, 2)], ['c', text(9, 3)]]],
    ['text over many sectors', [['World/Maps/notes.txt', text(50000, 4)]]],
    ['one byte past a sector', [['x.txt', text(4097, 5)]]],
    ['content that does not shrink', [['noise.blp', pattern(70000, 6)]]],
    ['sectors that shrink beside ones that do not', [['half.blp', new Uint8Array([...text(12288, 7), ...pattern(12288, 8)])]]],
    ['a mixed tree', [
      ['Creature/Bear/Bear.m2', model, 'model'],
      ['Creature/Bear/Bear00.skin', skin, 'skin'],
      ['Creature\\Bear\\Bear0000-00.anim', pattern(3000, 9)],
      ['World/dïr 狼/ülk.txt', text(70000, 10)],
      ['World/empty', new Uint8Array(0)],
    ]],
    ['many files, a (listfile) that shrinks', Array.from({ length: 300 }, (_, i) => [`d${i % 7}/s${i % 31}/F${i}.txt`, text(i * 37 % 5000, i)])],
  ];
  for (const [label, files] of cases) {
    await t.test(label, (t) => {
      const expected = native(t, files, { compress: true });
      const given = inMemory(files);
      const archive = makeArchive(given, { compress: true });
      assert.deepEqual(archive, expected);
      assert.deepEqual(makeArchive([...given].reverse(), { compress: true }), archive);
      assert.deepEqual(streamed(given), expected, 'packed one file at a time and laid out of the stored sizes');
      // Compression is what made it: text of a sector or more shrinks.
      const stored = makeArchive(given);
      if (files.some(([n, b]) => n.endsWith('.txt') && b.length > 4096)) assert.ok(archive.length < stored.length);
      else assert.ok(archive.length <= stored.length);
    });
  }
});

test('the entries of an older archive are carried over as the native writer carries them', async (t) => {
  const olderFiles = [
    ['Creature/Bear/Bear.m2', model, 'model'],
    ['Creature/Bear/Bear00.skin', skin, 'skin'],
    ['Interface/Icons/x.blp', text(20000, 11)],
    ['Sound/a.wav', pattern(9000, 12)],
    ['World/old.txt', text(300, 13)],
    ['keep/empty', new Uint8Array(0)],
  ];
  const compressedOlder = native(t, olderFiles, { compress: true });
  const storedOlder = native(t, olderFiles);
  // The package makes the same older archives.
  assert.deepEqual(makeArchive(inMemory(olderFiles), { compress: true }), compressedOlder);
  // The stored one with a line of its (listfile) overwritten: that entry has
  // no name, and is carried by its hash table entry.
  const lostName = withoutName(storedOlder, 'Sound\\a.wav');
  const newFiles = [
    // Replaces the older model, its name in another case.
    ['creature/bear/BEAR.M2', text(6000, 14)],
    ['Creature/Wolf/Wolf.m2', model, 'model'],
    ['World/new.txt', text(40000, 15)],
    ['Sound/b.wav', pattern(5000, 16)],
  ];
  const cases = [
    ['a compressed older archive, compressed', compressedOlder, newFiles, true],
    ['a compressed older archive, stored', compressedOlder, newFiles, false],
    ['a stored older archive, compressed', storedOlder, newFiles, true],
    ['no files but the older archive\'s, compressed', compressedOlder, [], true],
    ['no files but the older archive\'s, stored', compressedOlder, [], false],
    ['an older archive with an entry without a name, compressed', lostName, newFiles, true],
    ['an older archive with an entry without a name, stored', lostName, newFiles, false],
    ['every older entry replaced', compressedOlder, olderFiles.map(([n], i) => [n.toUpperCase(), text(100 * i, 17 + i)]), true],
  ];
  for (const [label, older, files, compress] of cases) {
    await t.test(label, (t) => {
      const expected = native(t, files, { compress, older });
      const before = older.slice();
      const archive = makeArchive(inMemory(files), { compress, older });
      assert.deepEqual(archive, expected);
      // The older archive's bytes are read, never changed.
      assert.deepEqual(older, before);
      // Carried entries made a difference: without them, another archive.
      if (files.length < olderFiles.length || files.some(([n]) => n === 'World/new.txt'))
        assert.notDeepEqual(archive, makeArchive(inMemory(files), { compress }));
    });
  }
  await t.test('a carried archive carried again gives itself', () => {
    assert.deepEqual(makeArchive([], { compress: true, older: compressedOlder }), compressedOlder);
  });
});

test('an older archive that cannot be carried over is refused with the native writer\'s reason', async (t) => {
  const good = native(t, [['a.txt', text(5000, 20)], ['b.blp', pattern(3000, 21)]], { compress: true });
  const wrongVersion = good.slice();
  wrongVersion[0x0c] = 7;
  const noTables = good.slice();
  noTables[0x18] = 3; // hash table entries: not a power of two
  const cases = [
    ['no bytes', new Uint8Array(0)],
    ['not an archive', text(600, 22)],
    ['cut short', good.subarray(0, good.length - 40)],
    ['a format it does not read', wrongVersion],
    ['a damaged header', noTables],
  ];
  for (const [label, older] of cases) {
    await t.test(label, (t) => {
      const r = nativeArchive(t, [['new.txt', text(100, 23)]], 1, { compress: true, older });
      assert.equal(r.status, 1);
      const prefix = `m2lk-archive-tool: ${r.olderPath}: `;
      const lines = r.stderr.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, r.stderr);
      assert.ok(lines[0].startsWith(prefix), r.stderr);
      const reason = lines[0].slice(prefix.length);
      assert.ok(reason.length > 0);
      for (const compress of [true, false]) {
        assert.throws(() => makeArchive([{ name: 'new.txt', bytes: text(100, 23) }], { compress, older }), (e) => {
          assert.ok(e instanceof M2lkError);
          assert.equal(e.reason, reason);
          assert.equal(e.file, undefined);
          return true;
        });
      }
    });
  }
});

test('makeArchive checks its options', () => {
  const files = [{ name: 'a', bytes: new Uint8Array(1) }];
  assert.throws(() => makeArchive(files, 'x'), TypeError);
  assert.throws(() => makeArchive(files, null), TypeError);
  assert.throws(() => makeArchive(files, { compress: 1 }), TypeError);
  assert.throws(() => makeArchive(files, { older: [1, 2] }), TypeError);
  assert.throws(() => makeArchive('x', { compress: true }), TypeError);
  assert.throws(() => makeArchive([{ name: 1, bytes: new Uint8Array(1) }], { compress: true }), TypeError);
  // A name refused names its file, with options as without.
  assert.throws(() => makeArchive([{ name: 'ok', bytes: new Uint8Array(1) }, { name: '../up', bytes: new Uint8Array(1) }], { compress: true }),
    (e) => e instanceof M2lkError && e.file === 1);
  assert.deepEqual(makeArchive(files, {}), makeArchive(files));
});

// archiveOver and writeArchiveOver: the archive over an older one written
// as a stream, each file's bytes asked for in turn, the older archive's
// carried entries handed to the sink as slices of it (those whose key is
// bound to their place re-keyed piece by piece), are byte for byte
// makeArchive's over the same older archive, and the native writer's; the
// older archive is never read whole, and one refused is refused in
// makeArchive's words before anything is written.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, archiveOver, convertModel, makeArchive, writeArchiveOver } from '../index.js';
import { buildModel, modelWithCamerasAtEnd } from '../support/fixture.js';
import { assertSame, collector, countingBlob, kEncrypted, kExists, kFixKey, kSingleUnit, nativeArchive, pattern, text, withFlags, withoutName } from '../support/archive.js';

const model = buildModel(modelWithCamerasAtEnd(4000, 2));

const sources = (files) => files.map((f) => ({ name: f.name, size: f.bytes.length, bytes: async () => f.bytes }));

async function streamed(files, older, compress) {
  const sink = collector();
  const { blob, count } = countingBlob(older);
  const layout = await writeArchiveOver(sources(files), blob, sink, { compress });
  const readBytes = count.bytes; // before the sink reads the slices it was handed
  const bytes = await sink.bytes();
  assert.equal(bytes.length, layout.size);
  return { bytes, read: readBytes, log: sink.log };
}

test('written as a stream over an older archive, the archive is makeArchive\'s and the native writer\'s, byte for byte', async (t) => {
  const olderFiles = [
    ['Creature/Bear/Bear.m2', convertModel(model)],
    ['Interface/Icons/x.blp', text(20000, 11)],
    ['Sound/a.wav', pattern(9000, 12)],
    ['Sound/big.wav', pattern(9 * 2 ** 20 + 3, 13)],
    ['World/old.txt', text(300, 13)],
    ['keep/empty', new Uint8Array(0)],
  ];
  const made = (files, options) => {
    const r = nativeArchive(t, files, 4, options);
    assert.equal(r.status, 0, r.stderr);
    return r.archive;
  };
  const compressedOlder = made(olderFiles, { compress: true });
  const storedOlder = made(olderFiles);
  // Entries whose key is bound to their place: a stored one in sectors, and
  // one of 9 MiB as a single unit (re-keyed in pieces, one cut within a word
  // run, and a tail of less than a word).
  const keyed = withFlags(withFlags(storedOlder, 'Sound\\a.wav', kExists | kEncrypted | kFixKey), 'Sound\\big.wav', kExists | kEncrypted | kFixKey | kSingleUnit);
  // A line of its (listfile) overwritten: that entry has no name.
  const lostName = withoutName(storedOlder, 'Interface\\Icons\\x.blp');
  // Sectors of 8 KiB: its compressed entries keep them, and the new
  // archive's files are packed in them (its (listfile) is one sector in
  // either size).
  const largerSectors = compressedOlder.slice();
  largerSectors[0x0e] = 4;
  const newFiles = [
    ['creature/bear/BEAR.M2', text(6000, 14)], // replaces the older model, its name in another case
    ['Creature/Wolf/Wolf.m2', model],
    ['World/new.txt', text(40000, 15)],
    ['Sound/b.wav', pattern(5000, 16)],
    ['Sound/empty.wav', new Uint8Array(0)],
  ];
  const cases = [
    ['a compressed older archive, compressed', compressedOlder, newFiles, true],
    ['a compressed older archive, stored', compressedOlder, newFiles, false],
    ['a stored older archive, compressed', storedOlder, newFiles, true],
    ['a stored older archive, stored', storedOlder, newFiles, false],
    ['entries whose key is bound to their place, compressed', keyed, newFiles, true],
    ['entries whose key is bound to their place, stored', keyed, newFiles, false],
    ['entries whose key is bound to their place, none moved', keyed, [], false],
    ['an entry without a name, compressed', lostName, newFiles, true],
    ['an entry without a name, stored', lostName, newFiles, false],
    ['an older archive of larger sectors, compressed', largerSectors, newFiles, true],
    ['no files but the older archive\'s', compressedOlder, [], true],
    ['every older entry replaced', compressedOlder, olderFiles.map(([n], i) => [n.toUpperCase(), text(100 * i, 17 + i)]), true],
  ];
  for (const [label, older, given, compress] of cases) {
    await t.test(label, async (t) => {
      const files = given.map(([name, bytes]) => ({ name, bytes }));
      const expected = makeArchive(files, { compress, older });
      const got = await streamed(files, older, compress);
      assertSame(got.bytes, expected, 'makeArchive\'s');
      const native = nativeArchive(t, given, 4, { compress, older });
      assert.equal(native.status, 0, native.stderr);
      assertSame(got.bytes, native.archive, 'the native writer\'s');
      // The older archive is read for its header, tables, (listfile) and the
      // entries re-keyed alone: its 9 MiB entry is handed on unread, unless
      // it moves with its key.
      const bound = older === keyed && given.length > 0;
      assert.ok(bound ? got.read > 9 * 2 ** 20 : got.read < 2 ** 20, `${got.read} bytes of the older archive's ${older.length} read`);
      if (!given.some(([n]) => n.toLowerCase().startsWith('sound/'))) assert.ok(got.log.some(([kind, size]) => kind === 'blob' && size > 9 * 2 ** 20) || bound);
      if (bound) assert.ok(got.log.filter(([kind, size]) => kind === 'bytes' && size <= 4 * 2 ** 20 && size > 2 ** 20).length >= 2, 'the entry re-keyed in pieces');
    });
  }
  await t.test('the older entries are told as a report tells them: named ones carried, then those without a name', async () => {
    const given = [{ name: 'creature/bear/BEAR.M2', size: 10 }];
    const cases = [
      [storedOlder, ['Interface\\Icons\\x.blp', 'Sound\\a.wav', 'Sound\\big.wav', 'World\\old.txt', 'keep\\empty'], []],
      [lostName, ['Sound\\a.wav', 'Sound\\big.wav', 'World\\old.txt', 'keep\\empty'], [false]],
      [lostName, ['Creature\\Bear\\Bear.m2', 'Sound\\a.wav', 'Sound\\big.wav', 'World\\old.txt', 'keep\\empty'], [true], [{ name: 'Interface\\Icons\\x.blp', size: 1 }]],
    ];
    for (const [older, named, unnamed, files = given] of cases) {
      const plan = await archiveOver(files, new Blob([older]));
      plan.close();
      const told = plan.olderEntries;
      assert.deepEqual(told.filter((e) => e.name !== null).map((e) => e.name), named);
      assert.deepEqual(told.filter((e) => e.name === null).map((e) => e.replaced), unnamed);
      for (const e of told.filter((e) => e.name === null)) assert.ok(Number.isInteger(e.block) && Number.isInteger(e.slot) && e.bytes === 20000, JSON.stringify(e));
    }
  });

  await t.test('adjacent carried entries are handed on as one slice', async () => {
    const got = await streamed([], storedOlder, false);
    assertSame(got.bytes, storedOlder, 'the older archive');
    assert.deepEqual(got.log.map(([kind]) => kind), ['bytes', 'blob', 'bytes'], JSON.stringify(got.log));
  });
});

test('an older archive that cannot be carried over, or a name it cannot take, is refused as makeArchive refuses it, before anything is written', async (t) => {
  const good = makeArchive([{ name: 'a.txt', bytes: text(5000, 20) }, { name: 'b.blp', bytes: pattern(3000, 21) }], { compress: true });
  const wrongVersion = good.slice();
  wrongVersion[0x0c] = 7;
  const cases = [
    ['no bytes', new Uint8Array(0), [{ name: 'new.txt', bytes: text(100, 23) }]],
    ['not an archive', text(600, 22), [{ name: 'new.txt', bytes: text(100, 23) }]],
    ['cut short', good.subarray(0, good.length - 40), [{ name: 'new.txt', bytes: text(100, 23) }]],
    ['a format it does not read', wrongVersion, [{ name: 'new.txt', bytes: text(100, 23) }]],
    ['a name refused', good, [{ name: 'ok', bytes: new Uint8Array(1) }, { name: '../up', bytes: new Uint8Array(1) }]],
  ];
  for (const [label, older, files] of cases) {
    await t.test(label, async () => {
      for (const compress of [true, false]) {
        let reason;
        assert.throws(() => makeArchive(files, { compress, older }), (e) => ((reason = e), true));
        const sink = collector();
        await assert.rejects(writeArchiveOver(sources(files), new Blob([older]), sink, { compress }), (e) => {
          assert.ok(e instanceof M2lkError);
          assert.equal(e.reason, reason.reason);
          assert.equal(e.file, reason.file);
          assert.equal(e.older, label === 'a name refused' ? undefined : true, 'whether the older archive is at fault');
          return true;
        });
        assert.deepEqual(sink.log, [], 'nothing written');
      }
    });
  }
});

// The stored archive `over` lays out, of `files` ({ name, bytes }), put
// together from its parts.
async function putTogether(over, files) {
  const framed = over.finish();
  const chunks = [framed.head];
  let at = framed.head.length;
  for (const part of over.parts) {
    if (part.file !== undefined) {
      chunks.push(files[part.file].bytes);
      at += files[part.file].bytes.length;
      continue;
    }
    at += await over.copy(part, at, async (chunk) => chunks.push(chunk instanceof Blob ? new Uint8Array(await chunk.arrayBuffer()) : chunk));
  }
  chunks.push(framed.tail);
  return new Uint8Array(await new Blob(chunks).arrayBuffer());
}

test('archiveOver checks what it is given, and holds any number of archives at once, each its own', async () => {
  const olderBytes = makeArchive([{ name: 'a', bytes: new Uint8Array(10) }]);
  const older = new Blob([olderBytes]);
  await assert.rejects(archiveOver([{ name: 'a', size: 1 }], new Uint8Array(4)), TypeError);
  await assert.rejects(archiveOver([{ name: 'a', size: -1 }], older), RangeError);
  await assert.rejects(archiveOver([], older, { compress: 1 }), TypeError);
  await assert.rejects(writeArchiveOver([], older, {}), TypeError);
  await assert.rejects(writeArchiveOver([], older, { write: async () => {} }, { compress: true }), TypeError, 'compressed, a sink with writeAt');
  // Three open at once, two over one older archive and one over another
  // (with an entry whose key is bound to its place, re-keyed as it moves),
  // used in turns: each is makeArchive's archive of its own files.
  const otherBytes = withFlags(makeArchive([{ name: 'c.txt', bytes: text(9000, 30) }, { name: 'd.wav', bytes: pattern(7000, 31) }]), 'd.wav', kExists | kEncrypted | kFixKey);
  const other = new Blob([otherBytes]);
  const cases = [
    [[{ name: 'b', bytes: pattern(3, 32) }], older, olderBytes],
    [[], older, olderBytes],
    [[{ name: 'b.txt', bytes: text(500, 33) }], other, otherBytes],
  ];
  const sized = (files) => files.map((f) => ({ name: f.name, size: f.bytes.length }));
  const open = [];
  for (const [files, blob] of cases) open.push(await archiveOver(sized(files), blob));
  assert.deepEqual(open[0].parts.map((p) => (p.file !== undefined ? 'file' : 'older')), ['older', 'file']);
  assert.deepEqual(open[2].parts.filter((p) => p.keyed).length, 1);
  for (const i of [2, 0, 1]) {
    const [files, , bytes] = cases[i];
    assertSame(await putTogether(open[i], files), makeArchive(files, { older: bytes }), `archive ${i}`);
  }
  open[0].close();
  assert.throws(() => open[0].finish(), /closed/);
  // One opened after another is closed takes its place, and the others go on.
  const again = await archiveOver([], other);
  assertSame(await putTogether(again, []), makeArchive([], { older: otherBytes }), 'the one opened again');
  assertSame(await putTogether(open[2], cases[2][0]), makeArchive(cases[2][0], { older: otherBytes }), 'archive 2 again');
  for (const over of [...open, again]) over.close();
  // A file whose bytes are not of its size is told by its index.
  await assert.rejects(writeArchiveOver([{ name: 'b', size: 3, bytes: async () => new Uint8Array(2) }], older, collector()),
    (e) => e instanceof M2lkError && e.file === 0 && /^changed since the archive was laid out: 2 bytes, where 3/.test(e.reason));
});

// archiveLayout and writeArchiveTo: an archive written as a stream from the
// layout of names and sizes alone is makeArchive's, and so the native
// writer's, byte for byte, with the same refusals.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, archiveLayout, convertModel, convertSkin, makeArchive, memorySize, writeArchiveTo } from '../index.js';
import { nativeArchive, nativePlan, pattern } from '../support/archive.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';

const encoder = new TextEncoder();
const sized = (files) => files.map(({ name, bytes }) => ({ name, size: bytes.length }));
const concat = (parts) => new Uint8Array(Buffer.concat(parts));

// head, the files' bytes in `order`, tail.
const streamed = (layout, files) => concat([layout.head, ...layout.order.map((i) => files[i].bytes), layout.tail]);

// [label, [name, bytes, source]]: source as m2lk-archive-tool takes it, and
// the package is given what the native writer stores (converted files).
function archiveCases() {
  const model = buildModel(modelWithCamerasAtEnd(4000, 2));
  const skin = buildSkin(wellFormedSkin(3, 5));
  return [
    ['no files', []],
    ['one empty file', [['empty.blp', new Uint8Array(0)]]],
    ['nested folders, both separators', [
      ['Creature/Bear/Bear.m2', model, 'model'],
      ['Creature/Bear/Bear00.skin', skin, 'skin'],
      ['Creature\\Bear\\Bear0000-00.anim', pattern(3000, 1)],
      ['Creature/Bear/Textures\\deep/er/BearSkin.blp', pattern(5000, 2)],
      ['World/Maps/a/b/c/d/e/f/g/h.adt', pattern(777, 3)],
    ]],
    // UTF-8 bytes sort otherwise than UTF-16 code units: U+1F43A (F0 9F 90
    // BA; surrogates D83D DC3A) comes after U+FF61 (EF BD A1) as bytes.
    ['names not in ASCII', [
      ['World/🐺.blp', pattern(10, 4)],
      ['World/｡.blp', pattern(11, 5)],
      ['World/dïr 狼/ülk.blp', pattern(70000, 6)],
      ['World/Ülk.blp', pattern(12, 7)],
      ['World/ulk.blp', pattern(13, 8)],
    ]],
    ['empty files among others', [
      ['b/empty', new Uint8Array(0)],
      ['a', pattern(1, 9)],
      ['b/also empty', new Uint8Array(0)],
      ['c', pattern(2, 10)],
      ['0 empty', new Uint8Array(0)],
    ]],
    // Distinct names with letters of both cases: bytes put upper case first.
    ['names that differ in case, yet are distinct', [
      ['beta/x', pattern(5, 11)],
      ['Beta2/x', pattern(6, 12)],
      ['alpha', pattern(7, 13)],
      ['ALPHA2', pattern(8, 14)],
      ['Zeta', pattern(9, 15)],
      ['_under', pattern(3, 16)],
    ]],
    ['5000 files in many folders', Array.from({ length: 5000 }, (_, i) => [`d${i % 7}/S${i % 31}/f${(i * 7919) % 5000}.blp`, pattern(i * 13 % 301, i)])],
  ];
}

test('head, the files in order and tail are makeArchive\'s archive and the native writer\'s', async (t) => {
  for (const [label, given] of archiveCases()) {
    await t.test(label, (t) => {
      const files = given.map(([name, bytes, source]) => ({
        name,
        bytes: source === 'model' ? convertModel(bytes) : source === 'skin' ? convertSkin(bytes) : bytes,
      }));
      const layout = archiveLayout(sized(files));
      const archive = makeArchive(files);
      assert.deepEqual(streamed(layout, files), archive);
      assert.equal(layout.size, archive.length);
      assert.equal(layout.head.length, 32);
      assert.ok(layout.head instanceof Uint8Array && layout.tail instanceof Uint8Array);

      // Every file once, in the byte order of the names the archive holds.
      assert.deepEqual([...layout.order].sort((a, b) => a - b), files.map((_, i) => i));
      assert.equal(layout.names.length, files.length);
      for (let k = 1; k < layout.names.length; k++)
        assert.ok(Buffer.compare(encoder.encode(layout.names[k - 1]), encoder.encode(layout.names[k])) < 0, `${layout.names[k - 1]} before ${layout.names[k]}`);

      // The native writer's archive, and its plan: each file's name and offset.
      const native = nativeArchive(t, given);
      assert.equal(native.status, 0, native.stderr);
      assert.deepEqual(streamed(layout, files), native.archive);
      const plan = nativePlan(t, given);
      assert.equal(plan.status, 0);
      let offset = layout.head.length;
      layout.order.forEach((i, k) => {
        assert.deepEqual(plan.entries[i], { offset, bytes: files[i].bytes.length, name: layout.names[k] });
        offset += files[i].bytes.length;
      });
      assert.equal(offset + layout.tail.length, layout.size);

      // In any order given, the same archive.
      const reversed = archiveLayout(sized(files).reverse());
      assert.deepEqual(reversed.order, layout.order.map((i) => files.length - 1 - i));
      assert.deepEqual([reversed.head, reversed.tail, reversed.names], [layout.head, layout.tail, layout.names]);
    });
  }
});

test('a name refused is refused as makeArchive and the native writer refuse it', async (t) => {
  const b = pattern(10, 1);
  const cases = [
    ['names equal but for ASCII case', [['creature/Bear.m2', b], ['Creature/bear.m2', b]], 0],
    ['names equal but for the separator', [['x/y', b], ['x\\y', b]], 1],
    ['the same name twice', [['z', b], ['a', b], ['a', b]], 2],
    ['an empty name', [['ok', b], ['', b]], 1],
    ['a name with ".."', [['ok', b], ['../up', b]], 1],
    ['a name with an empty part', [['a//b', b]], 0],
    ['a name with a line break', [['ok', b], ['a\nb', b]], 1],
    ['a name longer than 259 bytes', [['é'.repeat(130), b]], 0],
    ['the name of the (listfile)', [['(LISTFILE)', b]], 0],
    ['the name of the (attributes)', [['ok', b], ['(attributes)', b]], 1],
  ];
  for (const [label, given, refused] of cases) {
    await t.test(label, (t) => {
      const files = given.map(([name, bytes]) => ({ name, bytes }));
      let expected;
      assert.throws(() => makeArchive(files), (e) => (expected = e) instanceof M2lkError);
      assert.equal(expected.file, refused);
      assert.throws(() => archiveLayout(sized(files)), (e) => {
        assert.ok(e instanceof M2lkError);
        assert.equal(e.file, refused);
        assert.equal(e.reason, expected.reason);
        assert.equal(e.passedOver, false);
        return true;
      });
      const plan = nativePlan(t, given);
      assert.equal(plan.status, 1);
      assert.equal(plan.refused.files.get(refused), expected.reason);
    });
  }
});

test('4 GiB or more is refused from the sizes alone, as the native writer refuses it', async (t) => {
  const GiB = 2 ** 30;
  // Header, (listfile) ("f" CR LF), 16-entry hash table and 2-entry block table around one file.
  const around = 32 + 3 + 16 * 16 + 2 * 16;
  archiveLayout([{ name: 'f', size: 0 }]);
  const memory = memorySize();
  const cases = [
    ['the largest archive', [['f', 2 ** 32 - 1 - around]], true],
    ['a byte more', [['f', 2 ** 32 - around]], false],
    ['two files of 2 GiB', [['a', 2 * GiB], ['b', 2 * GiB]], false],
    ['many files of 1 GiB', Array.from({ length: 5 }, (_, i) => [`f${i}`, GiB]), false],
  ];
  for (const [label, given, fits] of cases) {
    await t.test(label, (t) => {
      const files = given.map(([name, size]) => ({ name, size }));
      const plan = nativePlan(t, given);
      if (fits) {
        const layout = archiveLayout(files);
        assert.equal(layout.size, 2 ** 32 - 1);
        assert.equal(plan.status, 0, plan.stderr);
        assert.equal(layout.size, plan.entries[0].offset + given[0][1] + layout.tail.length);
        assert.equal(new DataView(layout.head.buffer).getUint32(8, true), 2 ** 32 - 1);
      } else {
        assert.throws(() => archiveLayout(files), (e) => {
          assert.ok(e instanceof M2lkError);
          assert.equal(e.file, undefined);
          assert.match(e.reason, /^too large: \d+ bytes/);
          assert.equal(e.reason, plan.refused.archive);
          return true;
        });
      }
      assert.equal(memorySize(), memory, 'the module\'s memory grew');
    });
  }
  // Totals past 2^53, where a double would lose count.
  assert.throws(() => archiveLayout([{ name: 'a', size: Number.MAX_SAFE_INTEGER }, { name: 'b', size: Number.MAX_SAFE_INTEGER }]), (e) => {
    assert.ok(e instanceof M2lkError);
    assert.equal(e.file, undefined);
    assert.match(e.reason, /^too large: \d+ bytes, and an archive must be smaller than 4 GiB/);
    return true;
  });
  assert.equal(memorySize(), memory);
});

test('more files than an archive holds are refused as makeArchive refuses them', () => {
  const files = Array.from({ length: 262144 }, (_, i) => ({ name: `f${i}`, bytes: new Uint8Array(0) }));
  let expected;
  assert.throws(() => makeArchive(files), (e) => (expected = e) instanceof M2lkError);
  assert.match(expected.reason, /^too many files: 262,144/);
  assert.throws(() => archiveLayout(sized(files)), (e) => {
    assert.ok(e instanceof M2lkError);
    assert.equal(e.file, undefined);
    assert.equal(e.reason, expected.reason);
    return true;
  });
  // One fewer fits.
  assert.equal(archiveLayout(sized(files.slice(1))).order.length, 262143);
});

test('the module\'s memory does not grow from layout to layout', () => {
  const files = Array.from({ length: 20000 }, (_, i) => ({ name: `Folder${i % 40}/File number ${i}.blp`, size: i * 10 }));
  const first = archiveLayout(files);
  const after = memorySize();
  for (let i = 0; i < 20; i++) {
    assert.deepEqual(archiveLayout(files).tail, first.tail);
    assert.equal(memorySize(), after, `after ${i + 2} layouts`);
  }
});

test('archiveLayout checks its arguments', () => {
  assert.throws(() => archiveLayout('x'), TypeError);
  assert.throws(() => archiveLayout([null]), TypeError);
  assert.throws(() => archiveLayout([{ name: 1, size: 1 }]), TypeError);
  for (const size of [undefined, -1, 1.5, '3', NaN, Infinity, 2 ** 53, 10n])
    assert.throws(() => archiveLayout([{ name: 'a', size }]), (e) => e instanceof RangeError && /file 0's size/.test(e.message), String(size));
});

// A sink that collects what it is given, as the page's Blob-parts collector
// does, and records every call, each write taking a turn of the event loop.
function collector() {
  const events = [], parts = [];
  return {
    events,
    parts,
    async write(chunk) {
      events.push(['write', chunk instanceof Blob ? chunk.size : chunk.length]);
      await new Promise((resolve) => setTimeout(resolve, 1));
      parts.push(chunk);
      events.push(['written']);
    },
    async bytes() {
      return new Uint8Array(await new Blob(parts).arrayBuffer());
    },
  };
}

// Files for writeArchiveTo whose bytes() records its calls in `events`,
// giving each file's bytes as a Uint8Array or, for every third, a Blob.
function lazyFiles(files, events, blobs = true) {
  return files.map(({ name, bytes }, i) => ({
    name,
    size: bytes.length,
    async bytes() {
      events.push(['bytes', i]);
      await new Promise((resolve) => setTimeout(resolve, 1));
      return blobs && i % 3 === 2 ? new Blob([bytes]) : bytes.slice();
    },
  }));
}

test('writeArchiveTo writes makeArchive\'s archive, one file at a time, in order', async (t) => {
  for (const [label, given] of archiveCases().filter(([label]) => !label.startsWith('5000'))) {
    await t.test(label, async () => {
      const files = given.map(([name, bytes]) => ({ name, bytes }));
      const sink = collector();
      const layout = await writeArchiveTo(lazyFiles(files, sink.events), sink);
      assert.deepEqual(await sink.bytes(), makeArchive(files));
      assert.deepEqual(layout, archiveLayout(sized(files)));

      // The head first; then each file asked for only once what came before
      // is written, in the archive's order; an empty file is not written;
      // then the tail.
      const expected = [['write', 32], ['written']];
      for (const i of layout.order) {
        expected.push(['bytes', i]);
        if (files[i].bytes.length > 0) expected.push(['write', files[i].bytes.length], ['written']);
      }
      expected.push(['write', layout.tail.length], ['written']);
      assert.deepEqual(sink.events, expected);
    });
  }
});

test('writeArchiveTo stops at a file whose bytes are not of its size, or not bytes', async (t) => {
  const files = [{ name: 'b', bytes: pattern(10, 1) }, { name: 'a', bytes: pattern(20, 2) }, { name: 'c', bytes: pattern(30, 3) }];
  const cases = [
    ['a byte more', (bytes) => concat([bytes, new Uint8Array(1)]), M2lkError, /^changed since the archive was laid out: 11 bytes, where 10 were given as its size$/],
    ['a byte fewer, as a Blob', (bytes) => new Blob([bytes.subarray(1)]), M2lkError, /^changed since the archive was laid out: 9 bytes, where 10 were given as its size$/],
    ['neither a Uint8Array nor a Blob', (bytes) => bytes.buffer, TypeError, /file 0: bytes\(\) must give a Uint8Array or a Blob/],
  ];
  for (const [label, change, type, message] of cases) {
    await t.test(label, async () => {
      const sink = collector();
      const lazy = lazyFiles(files, sink.events, false);
      const give = lazy[0].bytes;
      lazy[0].bytes = async () => change(await give());
      await assert.rejects(writeArchiveTo(lazy, sink), (e) => {
        assert.ok(e instanceof type);
        assert.match(e.message, message);
        if (type === M2lkError) assert.equal(e.file, 0);
        return true;
      });
      // "a" was written, "b" was not, "c" was not asked for, and no tail.
      assert.deepEqual(sink.events, [['write', 32], ['written'], ['bytes', 1], ['write', 20], ['written'], ['bytes', 0]]);
    });
  }

  await t.test('a size changed after the call', async () => {
    const sink = collector();
    const lazy = lazyFiles(files, sink.events, false);
    const give = lazy[1].bytes;
    lazy[1].bytes = async () => {
      lazy[1].size = 21;
      return concat([await give(), new Uint8Array(1)]);
    };
    await assert.rejects(writeArchiveTo(lazy, sink), (e) => e instanceof M2lkError && e.file === 1 && /21 bytes, where 20/.test(e.reason));
  });
});

test('writeArchiveTo refuses as archiveLayout does, before it writes or asks for bytes', async (t) => {
  const events = [];
  const sink = { write: async (chunk) => events.push(chunk) };
  const twice = [{ name: 'a', bytes: pattern(1, 1) }, { name: 'A', bytes: pattern(1, 2) }];
  let expected;
  assert.throws(() => makeArchive(twice), (e) => (expected = e) instanceof M2lkError);
  await assert.rejects(writeArchiveTo(lazyFiles(twice, events), sink), (e) => {
    assert.ok(e instanceof M2lkError);
    assert.deepEqual([e.file, e.reason], [expected.file, expected.reason]);
    return true;
  });
  await assert.rejects(writeArchiveTo([{ name: 'a', size: 2 ** 31 }, { name: 'b', size: 2 ** 31 }], sink), (e) => e instanceof M2lkError && e.file === undefined);
  await assert.rejects(writeArchiveTo([{ name: 'a', size: 1, bytes: pattern(1, 1) }], sink), TypeError);
  await assert.rejects(writeArchiveTo([], {}), TypeError);
  await assert.rejects(writeArchiveTo([], null), TypeError);
  assert.deepEqual(events, []);
  await t.test('a sink that fails', async () => {
    const calls = [];
    const failing = { write: async () => { throw new Error('disk full'); } };
    await assert.rejects(writeArchiveTo(lazyFiles([{ name: 'a', bytes: pattern(1, 1) }], calls), failing), /disk full/);
    assert.deepEqual(calls, []);
  });
});

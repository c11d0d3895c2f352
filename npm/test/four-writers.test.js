// Every writer of an archive over an older one gives the same bytes: the
// file writer (writeArchive, through m2lk-archive-tool), memory
// (makeArchive), the stream (writeArchiveOver, the loop the page's patch
// route writes with, its `written` hook as the page holds each file's
// bytes), and archiveOver's parts written by hand as its documentation
// says. Over older archives whose entries are of every kind carried: with
// no name, encrypted, and encrypted with a key bound to their place (which
// moves, so that it is re-keyed), made here and by smpq, stored and
// compressed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { archiveOver, makeArchive, writeArchiveOver } from '../index.js';
import {
  assertSame, collector, kEncrypted, kExists, kFixKey, nativeArchive, pattern, text, withFlags, withoutName,
} from '../support/archive.js';
import { scratchDir } from '../support/native.js';

const olderFiles = [
  ['Creature/Bear/Bear.m2', text(7000, 1)],
  ['Interface/Icons/lost.blp', text(12000, 2)],
  ['Sound/keyed.wav', pattern(30000, 3)],
  ['Sound/plain.wav', pattern(9000, 4)],
  ['World/old.txt', text(3000, 5)],
];
// A file given that sorts first moves every carried entry, re-keying the
// one whose key is bound to its place; one replaces an older entry.
const given = [
  ['AAA/first.txt', text(5000, 6)],
  ['creature/bear/BEAR.M2', text(6000, 7)],
  ['World/new.txt', text(40000, 8)],
  ['Zzz/empty', new Uint8Array(0)],
].map(([name, bytes]) => ({ name, bytes }));

// This program's older archive with an entry of each kind: no name (its
// (listfile) line overwritten), encrypted, and bound to its place.
function madeHere(t) {
  const r = nativeArchive(t, olderFiles);
  assert.equal(r.status, 0, r.stderr);
  let older = withFlags(r.archive, 'Sound\\keyed.wav', kExists | kEncrypted | kFixKey);
  older = withFlags(older, 'Sound\\plain.wav', kExists | kEncrypted);
  return withoutName(older, 'Interface\\Icons\\lost.blp');
}

// smpq's (StormLib's) archive of the older files, compressed and encrypted
// with keys bound to their places; null where smpq is not installed.
function bySmpq(t) {
  const dir = scratchDir(t);
  const names = olderFiles.map(([name, bytes], i) => {
    const path = `f${i}.dat`;
    writeFileSync(join(dir, path), bytes);
    return path;
  });
  mkdirSync(dir, { recursive: true });
  const r = spawnSync('smpq', ['-c', '-q', '-C', 'zlib', '-E', '-F', 'older.MPQ', ...names], { cwd: dir, encoding: 'utf8' });
  if (r.error?.code === 'ENOENT') return null;
  assert.equal(r.status, 0, r.stderr);
  return new Uint8Array(readFileSync(join(dir, 'older.MPQ')));
}

const sources = (files) => files.map((f) => ({ name: f.name, size: f.bytes.length, bytes: async () => f.bytes }));

// archiveOver's parts written by hand: the head (compressed: room for it),
// each part (a file's bytes, packed when compressed; carried entries
// through copy()), the tail, and compressed, the head at 0.
async function byParts(files, older, compress) {
  const sink = collector();
  const over = await archiveOver(files.map((f) => ({ name: f.name, size: f.bytes.length })), new Blob([older]), { compress });
  try {
    const framed = compress ? null : over.finish();
    await sink.write(framed ? framed.head : new Uint8Array(32));
    let at = 32;
    const stored = [];
    for (const part of over.parts) {
      if (part.file === undefined) {
        at += await over.copy(part, at, (chunk) => sink.write(chunk));
        continue;
      }
      const bytes = files[part.file].bytes;
      const packed = compress ? over.pack(bytes) : null;
      stored[part.file] = packed?.length ?? bytes.length;
      await sink.write(packed ?? bytes);
      at += stored[part.file];
    }
    const layout = framed ?? over.finish(stored);
    await sink.write(layout.tail);
    if (!framed) await sink.writeAt(0, layout.head);
  } finally {
    over.close();
  }
  return sink.bytes();
}

// writeArchiveOver as the page's patch route calls it: each file's bytes
// held until the `written` hook lets them go, with what the archive stores.
async function asThePage(files, older, compress) {
  const sink = collector();
  const held = new Map();
  const told = [];
  const framed = await writeArchiveOver(
    files.map((f, i) => ({ name: f.name, size: f.bytes.length, bytes: async () => (held.set(i, true), f.bytes) })),
    new Blob([older]),
    sink,
    {
      compress,
      written: (i, stored) => {
        assert.ok(held.delete(i), `file ${i} let go before it was given, or twice`);
        told.push([i, stored]);
      },
    },
  );
  assert.equal(held.size, 0, 'every file given is let go');
  assert.deepEqual(told.map(([i]) => i).sort(), files.map((_, i) => i));
  // What the archive stores of each file: packed in the older archive's
  // sectors, as archiveOver packs it.
  const over = await archiveOver(files.map((f) => ({ name: f.name, size: f.bytes.length })), new Blob([older]), { compress });
  try {
    for (const [i, stored] of told)
      assert.equal(stored, compress ? over.pack(files[i].bytes)?.length ?? files[i].bytes.length : undefined, `file ${i}'s stored size`);
  } finally {
    over.close();
  }
  return { bytes: await sink.bytes(), olderEntries: framed.olderEntries };
}

test('over an older archive of unnamed, encrypted and key-bound entries, every writer gives one archive', async (t) => {
  for (const [label, make] of [['made here', madeHere], ['by smpq -C zlib -E -F', bySmpq]]) {
    for (const compress of [false, true]) {
      await t.test(`${label}, ${compress ? 'compressed' : 'stored'}`, async (t) => {
        const older = make(t);
        if (!older) return t.skip('smpq is not installed');
        const memory = makeArchive(given, { compress, older });
        // The older archive is carried, not dropped: more than the files given.
        assert.ok(memory.length > makeArchive(given, { compress }).length);
        const file = nativeArchive(t, given.map((f) => [f.name, f.bytes]), 4, { compress, older });
        assert.equal(file.status, 0, file.stderr);
        assertSame(file.archive, memory, 'the file writer\'s and makeArchive\'s');
        const stream = collector();
        await writeArchiveOver(sources(given), new Blob([older]), stream, { compress });
        assertSame(await stream.bytes(), memory, 'writeArchiveOver\'s and makeArchive\'s');
        const page = await asThePage(given, older, compress);
        assertSame(page.bytes, memory, 'the page\'s loop\'s and makeArchive\'s');
        // The older entries carried are told: here, all but the one the
        // files replace (Bear.m2), the one without a name among them; smpq's
        // are named as its files were (f0.dat and on), none replaced.
        const unnamed = page.olderEntries.filter((e) => e.name === null).length;
        assert.deepEqual([page.olderEntries.length, unnamed], label === 'made here' ? [4, 1] : [5, 0]);
        assertSame(await byParts(given, older, compress), memory, 'archiveOver\'s parts\' and makeArchive\'s');
      });
    }
  }
});

// How archiveOver reads the older archive: in a few rounds (the reads of one
// round are all begun before any of them is awaited), each of a few slices
// of the file, whoever wrote it. Counted over an archive of 300 entries that
// smpq (StormLib's writer) made compressed and encrypted with keys bound to
// their places, whose sector tables re-keying reads, and over this
// program's own compressed archive of the same files. Several archives over
// older ones are open at once, each read on its own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { archiveOver, makeArchive } from '../index.js';
import { countingBlob, text } from '../support/archive.js';
import { scratchDir } from '../support/native.js';

const entries = Array.from({ length: 300 }, (_, i) => [`Creature/Kin${i % 7}/e${String(i).padStart(3, '0')}.m2`, text(1500 + 53 * i, 40 + i)]);

// smpq's archive of `entries`, each added with `options`; null where smpq
// is not installed.
function smpqArchive(t, options) {
  const dir = scratchDir(t);
  const names = entries.map(([name], i) => {
    const path = join('tree', name);
    mkdirSync(join(dir, 'tree', name, '..'), { recursive: true });
    writeFileSync(join(dir, path), entries[i][1]);
    return path;
  });
  const r = spawnSync('smpq', ['-c', '-q', ...options, join(dir, 'older.MPQ'), ...names], { cwd: dir, encoding: 'utf8' });
  if (r.error?.code === 'ENOENT') return null;
  assert.equal(r.status, 0, r.stderr);
  return new Uint8Array(readFileSync(join(dir, 'older.MPQ')));
}

test('the older archive is read in at most 4 rounds of at most 12 slices, whoever wrote it', async (t) => {
  const own = makeArchive(entries.map(([name, bytes]) => ({ name, bytes })), { compress: true });
  const cases = [
    ['smpq -c -C zlib -E -F', (t) => smpqArchive(t, ['-C', 'zlib', '-E', '-F']), 300],
    ['smpq -c -M 1 -C zlib -E -F', (t) => smpqArchive(t, ['-M', '1', '-C', 'zlib', '-E', '-F']), 300],
    ['this program\'s, compressed', () => own, 0],
  ];
  for (const [label, make, keyed] of cases) {
    await t.test(label, async (t) => {
      const older = make(t);
      if (!older) return t.skip('smpq is not installed');
      // A file given before the older entries moves every one of them: those
      // whose keys are bound to their places are to be re-keyed.
      const { blob, count } = countingBlob(older);
      const over = await archiveOver([{ name: 'A/first.txt', size: 1000 }], blob);
      over.close();
      t.diagnostic(`${count.rounds} rounds, ${count.calls} reads, ${count.bytes} bytes of ${older.length}`);
      assert.equal(over.parts.filter((p) => p.keyed).length, keyed, 'the entries to re-key');
      assert.ok(count.rounds <= 4, `${count.rounds} rounds`);
      assert.ok(count.calls <= 12, `${count.calls} reads`);
    });
  }
});

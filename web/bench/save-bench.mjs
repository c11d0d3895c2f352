// The page's two saves of a large tree into a picked file (the private file
// system's, as the tests answer the picker), in Debian's headless Chromium
// with a profile on disk, each against two measures on the same machine:
//  - the browser's floor: the same pick, and the inputs written by the page
//    into one file of the same file system with nothing else to do, as the
//    page composes its outputs: each File handed to the writer as it is
//    (the browser copies it: 'copied'), where a conversion changes a small
//    part of each file; or read by the page and written as a Blob of its
//    bytes ('through the page'), where a conversion changes every byte;
//  - the native program: `m2lk-batch --into DIR` (for the zip) or
//    `m2lk-batch --mpq FILE` (for the patch archive), then `sync`.
// Two trees of cata models of 64 KiB with one large skin each: one whose
// skins' records are a small part of them (--records-kib, 1% by default),
// as in real skins, whose vertex and triangle lists the conversion keeps;
// and one whose skins are records alone, every byte converted. Runs are
// interleaved, and medians given.
//
//   node bench/save-bench.mjs [--runs N] [--models M] [--skin-mib S] [--records-kib R]
//   (defaults: 3 runs, 36 models of 64 MiB skins, 2.3 GiB each tree, 655 KiB of records)
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {largeSkinTree, launchPersistent, nativeTool, openServed, pickProbe, waitEnd} from '../test/support.js';
import {closers, median, option} from './common.js';

const runs = option('--runs', 3);
const models = option('--models', 36);
const skinMiB = option('--skin-mib', 64);
const recordKiB = option('--records-kib', Math.round(skinMiB * 1024 / 100));
const open = closers();

const dir = mkdtempSync(join(tmpdir(), 'm2lk-save-bench-'));

// One save by the page, from the pick to the file closed; or, with `floor`
// ('copied', 'read' or 'through'), the same pick and the inputs written alone.
async function pageSave(top, kind, floor) {
  const profile = join(dir, 'profile');
  const context = await launchPersistent(profile);
  try {
    const {page} = await openServed(open.closing, null, {context});
    const started = performance.now();
    if (floor) {
      await pickProbe(page, top);
      await page.evaluate(async (how) => {
        const root = await navigator.storage.getDirectory();
        const writable = await (await root.getFileHandle('floor', {create: true})).createWritable();
        const files = [...document.getElementById('probe').files];
        // Each file read as a stream, as the page reads it, into pieces of
        // 1 MiB: kept and written as one Blob of them ('through'), or let go
        // and the file copied ('read'), the next file read while one is written.
        const read = async (file) => {
          const parts = [];
          const reader = file.stream().getReader();
          let piece = new Uint8Array(2 ** 20);
          let filled = 0;
          for (let r = await reader.read(); !r.done; r = await reader.read()) {
            for (let chunk = r.value; chunk.length; ) {
              const n = Math.min(chunk.length, piece.length - filled);
              piece.set(chunk.subarray(0, n), filled);
              filled += n;
              chunk = chunk.subarray(n);
              if (filled < piece.length) continue;
              if (how === 'through') parts.push(piece);
              piece = how === 'through' ? new Uint8Array(2 ** 20) : piece;
              filled = 0;
            }
          }
          parts.push(piece.subarray(0, filled));
          return how === 'through' ? new Blob(parts) : file;
        };
        if (how === 'copied') for (const file of files) await writable.write(file);
        let next = how !== 'copied' && files.length ? read(files[0]) : null;
        for (let k = 0; next; k++) {
          const blob = await next;
          next = k + 1 < files.length ? read(files[k + 1]) : null;
          await writable.write(blob);
        }
        await writable.close();
      }, floor);
    } else {
      if (kind === 'patch') await page.check('#patch-archive');
      await page.setInputFiles('#folder', top);
      await page.waitForSelector('#save');
      await page.click('#save');
      await waitEnd(page, 900_000);
      const summary = await page.textContent('#summary');
      if (!summary.startsWith('Done in')) throw new Error(summary);
    }
    return (performance.now() - started) / 1000;
  } finally {
    await context.close();
    await open.closeAll();
    rmSync(profile, {recursive: true, force: true});
  }
}

function nativeSave(top, kind) {
  const out = join(dir, kind === 'zip' ? 'native' : 'native.MPQ');
  const started = performance.now();
  const args = kind === 'zip' ? ['--into', out, '--', top] : ['--mpq', out, '--', top];
  const batch = spawnSync(nativeTool('m2lk-batch'), args, {encoding: 'utf8'});
  if (batch.status !== 0) throw new Error(batch.stderr);
  execFileSync('sync');
  const seconds = (performance.now() - started) / 1000;
  rmSync(out, {recursive: true, force: true});
  return seconds;
}

try {
  for (const kind of ['real', 'records']) mkdirSync(join(dir, kind));
  const trees = {
    real: largeSkinTree(join(dir, 'real'), models, skinMiB, recordKiB * 1024),
    records: largeSkinTree(join(dir, 'records'), models, skinMiB),
  };
  execFileSync('sync');
  // Each tree against its floor: the copy where little changes (and, for
  // the zip, whose CRC needs every byte, the copy with every byte read by
  // the page), the bytes through the page where all do.
  const floors = {real: 'copied', records: 'through'};
  const times = {};
  const note = (key, seconds) => (times[key] ??= []).push(seconds);
  for (let run = 0; run < runs; run++) {
    for (const [kind, top] of Object.entries(trees)) {
      note(`${kind} floor`, await pageSave(top, 'zip', floors[kind]));
      if (kind === 'real') note('real floor read', await pageSave(top, 'zip', 'read'));
      note(`${kind} zip`, await pageSave(top, 'zip', false));
      note(`${kind} zip native`, nativeSave(top, 'zip'));
      note(`${kind} patch`, await pageSave(top, 'patch', false));
      note(`${kind} patch native`, nativeSave(top, 'patch'));
    }
    console.log(`run ${run + 1}: ${Object.entries(times).map(([k, v]) => `${k} ${v.at(-1).toFixed(1)} s`).join(', ')}`);
  }
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  const gib = ((models * (skinMiB * 2 ** 20 + 64 * 1024)) / 2 ** 30).toFixed(2);
  console.log(`page, ${gib} GiB trees (${models} models, ${skinMiB} MiB skins), ${runs} interleaved runs, medians:`);
  for (const kind of Object.keys(trees)) {
    const floor = m[`${kind} floor`];
    console.log(
      kind === 'real'
        ? `  skins whose records are ${recordKiB} KiB of each; the floor, the inputs copied by the browser: ${floor.toFixed(1)} s`
        : `  skins of records alone, every byte converted; the floor, the inputs through the page: ${floor.toFixed(1)} s`,
    );
    if (kind === 'real') console.log(`    and with every byte read by the page too, as a zip's CRC needs: ${m['real floor read'].toFixed(1)} s`);
    for (const save of ['zip', 'patch']) {
      const [page, native] = [m[`${kind} ${save}`], m[`${kind} ${save} native`]];
      const read = kind === 'real' && save === 'zip' ? `, ${(page / m['real floor read']).toFixed(2)}x the floor with the read` : '';
      console.log(
        `    ${save.padEnd(5)} saved into a picked file: ${page.toFixed(1)} s (${(page / floor).toFixed(2)}x the floor${read}, goal <= 1.15x; ` +
          `native ${save === 'zip' ? '--into' : '--mpq'} and sync ${native.toFixed(1)} s, ${(page / native).toFixed(1)}x, goal <= 3x)`,
      );
    }
  }
} finally {
  await open.closeAll();
  rmSync(dir, {recursive: true, force: true});
}

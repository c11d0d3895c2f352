// The page's two saves of a large tree into a picked file (the private file
// system's, as the tests answer the picker), in Debian's headless Chromium
// with a profile on disk, each against two measures on the same machine:
//  - the browser's floors: the same pick, and the inputs written by the page
//    into one file of the same file system with nothing else to do, each
//    File handed to the writer as it is (the browser copies it: 'copied'),
//    or read by the page and its bytes written, as a conversion's are
//    ('through the page'): the least such a save can take;
//  - the native program: `m2lk-batch --into DIR` (for the zip) or
//    `m2lk-batch --mpq FILE` (for the patch archive), then `sync`.
// The tree is cata models of 64 KiB with one large skin each. Runs are
// interleaved, and medians given.
//
//   node bench/save-bench.mjs [--runs N] [--models M] [--skin-mib S]
//   (defaults: 3 runs, 36 models of 64 MiB skins, 2.3 GiB)
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {largeSkinTree, launchPersistent, nativeTool, openServed, pickProbe, waitEnd} from '../test/support.js';
import {closers, median, option} from './common.js';

const runs = option('--runs', 3);
const models = option('--models', 36);
const skinMiB = option('--skin-mib', 64);
const open = closers();

const dir = mkdtempSync(join(tmpdir(), 'm2lk-save-bench-'));

// One save by the page, from the pick to the file closed; or, with `floor`
// ('copied' or 'through'), the same pick and the inputs written alone.
async function pageSave(top, kind, floor) {
  const profile = join(dir, 'profile');
  const context = await launchPersistent(profile);
  try {
    const {page} = await openServed(open.closing, null, {context});
    const started = performance.now();
    if (floor) {
      await pickProbe(page, top);
      await page.evaluate(async (through) => {
        const root = await navigator.storage.getDirectory();
        const writable = await (await root.getFileHandle('floor', {create: true})).createWritable();
        for (const file of document.getElementById('probe').files) {
          if (!through) {
            await writable.write(file);
            continue;
          }
          const reader = file.stream().getReader();
          for (let r = await reader.read(); !r.done; r = await reader.read()) await writable.write(r.value);
        }
        await writable.close();
      }, floor === 'through');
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
  const top = largeSkinTree(dir, models, skinMiB);
  execFileSync('sync');
  const times = {floor: [], through: [], zip: [], zipNative: [], patch: [], patchNative: []};
  for (let run = 0; run < runs; run++) {
    times.floor.push(await pageSave(top, 'zip', 'copied'));
    times.through.push(await pageSave(top, 'zip', 'through'));
    times.zip.push(await pageSave(top, 'zip', false));
    times.zipNative.push(nativeSave(top, 'zip'));
    times.patch.push(await pageSave(top, 'patch', false));
    times.patchNative.push(nativeSave(top, 'patch'));
    console.log(`run ${run + 1}: ${Object.entries(times).map(([k, v]) => `${k} ${v.at(-1).toFixed(1)} s`).join(', ')}`);
  }
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  const gib = ((models * (skinMiB * 2 ** 20 + 64 * 1024)) / 2 ** 30).toFixed(2);
  console.log(`page, ${gib} GiB tree (${models} models, ${skinMiB} MiB skins), ${runs} interleaved runs, medians:`);
  console.log(`  the browser's floor (pick, the inputs written alone): copied ${m.floor.toFixed(1)} s, through the page ${m.through.toFixed(1)} s`);
  for (const kind of ['zip', 'patch']) {
    const native = m[`${kind}Native`];
    console.log(
      `  ${kind.padEnd(5)} saved into a picked file: ${m[kind].toFixed(1)} s (${(m[kind] / m.floor).toFixed(2)}x the copied floor, ` +
        `${(m[kind] / m.through).toFixed(2)}x through the page, goal <= 1.15x; ` +
        `native ${kind === 'zip' ? '--into' : '--mpq'} and sync ${native.toFixed(1)} s, ${(m[kind] / native).toFixed(1)}x, goal <= 3x)`,
    );
  }
} finally {
  await open.closeAll();
  rmSync(dir, {recursive: true, force: true});
}

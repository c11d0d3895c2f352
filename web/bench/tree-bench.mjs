// The page at the size of real trees, in Debian's headless Chromium with a
// profile on disk, against the native m2lk-batch on the same machine:
//  - a tree of cata models with one 64 MiB skin each, saved into a picked
//    file (the private file system's, as the tests answer the picker): pick
//    to the last byte closed, against `m2lk-batch --into DIR` and `sync`;
//  - the browser's peak memory over all its processes during that run
//    (proportional set sizes from /proc);
//  - 6,000 tiny files (3,000 models and their skins) converted in the folder
//    mode, from the click to the last output written, against the browser's
//    floor: the same folder listed, each file read and an output of its
//    size written beside it by the page with nothing else to do (and, for
//    a measure of the writing alone, the 6,000 inputs' own writing);
// Runs of the page and of the native program are interleaved, and medians
// given.
//
//   node bench/tree-bench.mjs [--runs N] [--models M] [--skin-mib S] [--tiny T]
//   (defaults: 3 runs, 36 models of 64 MiB skins (2.3 GiB), 3,000 tiny models)
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fixture, largeSkinTree, launchPersistent, nativeTool, openServed, saveSampled, waitEnd} from '../test/support.js';
import {closers, median, option} from './common.js';

const runs = option('--runs', 3);
const models = option('--models', 36);
const skinMiB = option('--skin-mib', 64);
const tiny = option('--tiny', 3000);
// What a run leaves open (its page's server), closed when the run ends.
const open = closers();

const dir = mkdtempSync(join(tmpdir(), 'm2lk-tree-bench-'));
try {
  const top = largeSkinTree(dir, models, skinMiB);
  execFileSync('sync');
  fixture(join(dir, 'tiny.m2'), 1024, 0, 1, 512);
  const tinyModel = readFileSync(join(dir, 'tiny.m2')).toString('base64');
  const tinySkin = readFileSync(join(dir, 'tiny00.skin')).toString('base64');

  const page = [];
  const native = [];
  const peaks = [];
  const folderMode = [];
  const writesAlone = [];
  const floors = [];
  for (let run = 0; run < runs; run++) {
    // The page: pick the folder, save the zip, to the file closed.
    const profile = join(dir, 'profile');
    const context = await launchPersistent(profile);
    const served = await openServed(open.closing, null, {context});
    const saved = await saveSampled(served.page, top, {timeout: 900_000});
    page.push(saved.seconds);
    peaks.push(saved.peak / 2 ** 20);
    if (!saved.summary.startsWith('Done in')) throw new Error(saved.summary);

    // 6,000 tiny files in the folder mode, in the same browser. Their own
    // writing, by the page with nothing else to do, is timed too: the least
    // the browser takes to write as many files.
    const setup = await served.page.evaluate(async ({model, skin, tiny}) => {
      const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const root = await navigator.storage.getDirectory();
      for await (const name of root.keys()) await root.removeEntry(name, {recursive: true});
      const top = await root.getDirectoryHandle('six', {create: true});
      const put = async (folder, name, data) => {
        const w = await (await folder.getFileHandle(name, {create: true})).createWritable();
        await w.write(data);
        await w.close();
      };
      const started = performance.now();
      for (let f = 0; f < 30; f++) {
        const folder = await top.getDirectoryHandle(`f${f}`, {create: true});
        const writes = [];
        for (let i = f; i < tiny; i += 30) writes.push(put(folder, `m${i}.m2`, bytes(model)), put(folder, `m${i}00.skin`, bytes(skin)));
        await Promise.all(writes);
      }
      window.m2lkPickedFolder = 'six';
      return (performance.now() - started) / 1000;
    }, {model: tinyModel, skin: tinySkin, tiny});
    writesAlone.push(setup);
    // The browser's floor for the folder mode: the same folder listed, each
    // file opened and read, and as many outputs (NAME_lk, the input's bytes)
    // written beside them, with nothing else to do; the outputs are then
    // removed, so the page finds the folder as it was.
    const floorSeconds = await served.page.evaluate(async () => {
      const top = await (await navigator.storage.getDirectory()).getDirectoryHandle('six');
      // Each file read and its output written, `lanes` files at once, or a
      // folder's files all at once (lanes 0): the faster is the floor. Files
      // are read 32 at a time, as one Blob of them, as the page reads small
      // files.
      const once = async (lanes) => {
        const started = performance.now();
        const written = [];
        const write = async ([folder, handle], bytes) => {
          const w = await (await folder.getFileHandle(handle.name + '_lk', {create: true})).createWritable();
          await w.write(bytes);
          await w.close();
          written.push([folder, handle.name + '_lk']);
        };
        // Batches of 32 files: each read at once when its first file is asked for.
        const reads = new Map();
        const readOf = (all, k) => {
          const first = k - (k % 32);
          if (!reads.has(first)) {
            reads.set(first, (async () => {
              const batch = all.slice(first, first + 32);
              const files = await Promise.all(batch.map(([, handle]) => handle.getFile()));
              const whole = new Uint8Array(await new Blob(files).arrayBuffer());
              let at = 0;
              return files.map((f) => whole.subarray(at, (at += f.size)));
            })());
          }
          return reads.get(first).then((parts) => parts[k - first]);
        };
        const all = [];
        const walk = async (folder) => {
          const files = [];
          for await (const handle of folder.values()) {
            if (handle.kind === 'directory') await walk(handle);
            else files.push([folder, handle]);
          }
          if (lanes) all.push(...files);
          else await Promise.all(files.map(async (file, k) => write(file, await readOf(files, k))));
          reads.clear();
        };
        await walk(top);
        let next = 0;
        const lane = async () => {
          while (next < all.length) {
            const k = next++;
            await write(all[k], await readOf(all, k));
          }
        };
        await Promise.all(Array.from({length: lanes}, lane));
        const seconds = (performance.now() - started) / 1000;
        for (const [folder, name] of written) await folder.removeEntry(name);
        return seconds;
      };
      return Math.min(await once(0), await once(32));
    });
    floors.push(floorSeconds);
    // The last run's summary stays until this run's own replaces it: only
    // that one's end is waited for.
    const before = await served.page.textContent('#summary');
    const folderStarted = performance.now();
    await served.page.check('#write-folder');
    await served.page.click('#save');
    await served.page.waitForFunction((was) => document.getElementById('summary').textContent !== was, before, {timeout: 900_000});
    await waitEnd(served.page, 900_000);
    folderMode.push((performance.now() - folderStarted) / 1000);
    const folderSummary = await served.page.textContent('#summary');
    if (!folderSummary.includes(`converted ${tiny.toLocaleString('en')} models`)) throw new Error(folderSummary);
    await context.close();
    await open.closeAll();
    rmSync(profile, {recursive: true, force: true});

    // The native program on the same tree, with its sync.
    const into = join(dir, 'native');
    const nativeStarted = performance.now();
    const batch = spawnSync(nativeTool('m2lk-batch'), ['--into', into, '--', top], {encoding: 'utf8'});
    if (batch.status !== 0) throw new Error(batch.stderr);
    execFileSync('sync');
    native.push((performance.now() - nativeStarted) / 1000);
    rmSync(into, {recursive: true, force: true});
    console.log(
      `run ${run + 1}: page ${page.at(-1).toFixed(1)} s, peak ${peaks.at(-1).toFixed(0)} MiB; native ${native.at(-1).toFixed(1)} s; ` +
        `folder mode, ${2 * tiny} tiny files: ${folderMode.at(-1).toFixed(1)} s (floor ${floors.at(-1).toFixed(1)} s; as many files written alone: ${writesAlone.at(-1).toFixed(1)} s)`,
    );
  }
  const gib = ((models * (skinMiB * 2 ** 20 + 64 * 1024 + 200)) / 2 ** 30).toFixed(1);
  console.log(`page, ${gib} GiB tree (${models} models, ${skinMiB} MiB skins), ${runs} interleaved runs:`);
  console.log(`  pick to last byte, saved into a picked file: median ${median(page).toFixed(1)} s`);
  console.log(`  native m2lk-batch --into and sync:           median ${median(native).toFixed(1)} s (page/native ${(median(page) / median(native)).toFixed(1)}x; goal <= 3x)`);
  console.log(`  peak memory over the browser's processes:    median ${median(peaks).toFixed(0)} MiB, max ${Math.max(...peaks).toFixed(0)} MiB (goal <= 1024)`);
  console.log(`  as many files written by the page alone:     median ${median(writesAlone).toFixed(1)} s`);
  console.log(`  the folder listed, read and written alone:   median ${median(floors).toFixed(1)} s (the browser's floor)`);
  console.log(
    `  ${2 * tiny} tiny files in the folder mode:       median ${median(folderMode).toFixed(1)} s ` +
      `(${(median(folderMode) / median(floors)).toFixed(2)}x the floor, goal <= 1.15x; ${(median(folderMode) / median(writesAlone)).toFixed(2)}x the writes alone)`,
  );
} finally {
  await open.closeAll();
  // The browser may still be letting go of its profile under `dir`.
  rmSync(dir, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
}

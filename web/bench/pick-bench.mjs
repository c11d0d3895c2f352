// A large folder picked, in Debian's headless Chromium: the time from the
// pick until the page is ready to save, and the longest gap of a 10 ms timer
// on the page's main thread meanwhile.
//
// Through the folder input (from file://, the default): the goal for the
// gap is no more than 1.25x the gap of the same folder given to a bare
// folder input of its own, which the page does not listen to (the browser's
// own cost of the pick). Runs of the page and of the bare input are
// interleaved, each in a fresh page, and medians given.
//
// Through the folder picker (--picker: the page served, the private file
// system on disk, its folder answering the picker): the folder is written
// there for each run (in a fresh page, of its own origin), and the time is
// from the click on the folder button. `--textures T` adds T small files
// that are no model or skin (textures, say) to the folder, in either route.
//
// Ready is read in the page: the moment its Save button is enabled, seen by
// a MutationObserver, on the page's own clock from just before the pick
// (playwright's waitForSelector, which also waits for it, polls at growing
// intervals of up to half a second, too coarse to time it).
//
//   node bench/pick-bench.mjs [--runs N] [--models M] [--textures T] [--picker]
//   (defaults: 5 runs, 3,000 models and their skins, no other files)
//   M2LK_PAGE=OTHER.html times another build of the page.
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fixture, launch, launchPersistent, longestGap, openPage, openServed, pickProbe} from '../test/support.js';
import {closers, median, option} from './common.js';

const runs = option('--runs', 5);
const models = option('--models', 3000);
const textures = option('--textures', 0);
const picker = process.argv.includes('--picker');
const open = closers();

// Watches the page's Save button from now: window.pickWatch.ready is the
// moment it is enabled (page clock, ms after `started`).
const watchReady = (page) =>
  page.evaluate(() => {
    const save = document.getElementById('save');
    const watch = {started: performance.now(), ready: null};
    window.pickWatch = watch;
    new MutationObserver(() => {
      if (!save.disabled && watch.ready === null) watch.ready = performance.now() - watch.started;
    }).observe(save, {attributes: true, attributeFilter: ['disabled']});
  });
const readyAt = async (page) => {
  await page.waitForSelector('#save:not([disabled])', {timeout: 300_000});
  const ms = await page.evaluate(() => window.pickWatch.ready);
  const summary = await page.textContent('#summary');
  if (!summary.startsWith(`Ready: ${models.toLocaleString('en')} models`)) throw new Error(summary);
  return ms / 1000;
};

const dir = mkdtempSync(join(tmpdir(), 'm2lk-pick-bench-'));
try {
  fixture(join(dir, 'tiny.m2'), 1024, 0, 1, 512);
  const model = readFileSync(join(dir, 'tiny.m2'));
  const skin = readFileSync(join(dir, 'tiny00.skin'));
  const texture = Buffer.alloc(300, 7);
  const page = [];
  const bare = [];
  const ready = [];
  const what = `a folder of ${(2 * models + textures).toLocaleString('en')} files`;
  if (!picker) {
    // The models and their skins (and the textures) in 30 folders, as the tests' folder of 6,000.
    const top = join(dir, 'six');
    for (let f = 0; f < 30; f++) mkdirSync(join(top, `f${f}`), {recursive: true});
    for (let i = 0; i < models; i++) {
      writeFileSync(join(top, `f${i % 30}`, `m${i}.m2`), model);
      writeFileSync(join(top, `f${i % 30}`, `m${i}00.skin`), skin);
    }
    for (let i = 0; i < textures; i++) writeFileSync(join(top, `f${i % 30}`, `t${i}.blp`), texture);
    const browser = await launch();
    open.add(() => browser.close());
    for (let run = 0; run < runs; run++) {
      let p = await openPage(browser);
      await watchReady(p.page);
      const picked = await longestGap(p.page, async () => {
        await p.page.setInputFiles('#folder', top);
        return readyAt(p.page);
      });
      ready.push(picked.value);
      page.push(picked.longest);
      await p.close();

      // The same folder given to an input the page does not listen to, with
      // the timer running until its files are all there, and for as long
      // again as the page took to be ready less that (what the page's worker
      // did meanwhile costs the main thread nothing).
      p = await openPage(browser);
      const alone = await longestGap(p.page, async () => {
        await pickProbe(p.page, top);
        await p.page.waitForFunction((n) => document.getElementById('probe').files.length === n, 2 * models + textures);
        await p.page.waitForTimeout(300);
      });
      bare.push(alone.longest);
      await p.close();
      console.log(`run ${run + 1}: page ${picked.longest.toFixed(0)} ms longest gap, ready in ${ready.at(-1).toFixed(2)} s; bare input ${alone.longest.toFixed(0)} ms`);
    }
    const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms`;
    console.log(`page, ${what} through its folder input, ${runs} interleaved runs:`);
    console.log(`  longest gap of the main thread's 10 ms timer, pick to ready: ${fmt(page)}`);
    console.log(`  the same folder through a bare folder input:                ${fmt(bare)}`);
    console.log(`  page / bare: ${(median(page) / median(bare)).toFixed(2)}x (goal <= 1.25x); pick to ready: median ${median(ready).toFixed(2)} s, max ${Math.max(...ready).toFixed(2)} s`);
  } else {
    const context = await launchPersistent(join(dir, 'profile'));
    open.add(() => context.close());
    const b64 = (bytes) => bytes.toString('base64');
    for (let run = 0; run < runs; run++) {
      const served = await openServed(open.closing, null, {context});
      await served.page.evaluate(async ({model, skin, texture, models, textures}) => {
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const root = await navigator.storage.getDirectory();
        const top = await root.getDirectoryHandle('six', {create: true});
        const put = async (folder, name, data) => {
          const w = await (await folder.getFileHandle(name, {create: true})).createWritable();
          await w.write(data);
          await w.close();
        };
        for (let f = 0; f < 30; f++) {
          const folder = await top.getDirectoryHandle(`f${f}`, {create: true});
          const writes = [];
          for (let i = f; i < models; i += 30) writes.push(put(folder, `m${i}.m2`, bytes(model)), put(folder, `m${i}00.skin`, bytes(skin)));
          for (let i = f; i < textures; i += 30) writes.push(put(folder, `t${i}.blp`, bytes(texture)));
          await Promise.all(writes);
        }
        window.m2lkPickedFolder = 'six';
      }, {model: b64(model), skin: b64(skin), texture: b64(texture), models, textures});
      await watchReady(served.page);
      const picked = await longestGap(served.page, async () => {
        await served.page.click('#pick-folder');
        return readyAt(served.page);
      });
      ready.push(picked.value);
      page.push(picked.longest);
      // The next run's page is of another origin: this one's files go now.
      await served.page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('six', {recursive: true}));
      await served.page.close();
      console.log(`run ${run + 1}: ready in ${ready.at(-1).toFixed(2)} s, page ${picked.longest.toFixed(0)} ms longest gap`);
    }
    console.log(`page, ${what} through the folder picker, ${runs} runs:`);
    console.log(`  pick to ready: median ${median(ready).toFixed(2)} s, max ${Math.max(...ready).toFixed(2)} s; longest gap of the main thread's 10 ms timer: median ${median(page).toFixed(0)} ms`);
  }
} finally {
  await open.closeAll();
  rmSync(dir, {recursive: true, force: true});
}

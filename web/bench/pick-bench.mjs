// A large folder picked with the page's folder input, in Debian's headless
// Chromium from file://: the longest gap of a 10 ms timer on the page's main
// thread from the pick until the page is ready to save (the goal: no more
// than 1.25x the gap of the same folder given to a bare folder input of its
// own, which the page does not listen to: the browser's own cost of the
// pick), and the time to ready. Runs of the page and of the bare input are
// interleaved, each in a fresh page, and medians given.
//
//   node bench/pick-bench.mjs [--runs N] [--models M]   (defaults: 5 runs, 3,000 models and their skins)
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fixture, launch, longestGap, openPage, pickProbe} from '../test/support.js';
import {median, option} from './common.js';

const runs = option('--runs', 5);
const models = option('--models', 3000);

const dir = mkdtempSync(join(tmpdir(), 'm2lk-pick-bench-'));
try {
  fixture(join(dir, 'tiny.m2'), 1024, 0, 1, 512);
  const model = readFileSync(join(dir, 'tiny.m2'));
  const skin = readFileSync(join(dir, 'tiny00.skin'));
  // The models and their skins in 30 folders, as the tests' folder of 6,000.
  const top = join(dir, 'six');
  for (let f = 0; f < 30; f++) mkdirSync(join(top, `f${f}`), {recursive: true});
  for (let i = 0; i < models; i++) {
    writeFileSync(join(top, `f${i % 30}`, `m${i}.m2`), model);
    writeFileSync(join(top, `f${i % 30}`, `m${i}00.skin`), skin);
  }
  const browser = await launch();
  const page = [];
  const bare = [];
  const ready = [];
  for (let run = 0; run < runs; run++) {
    let p = await openPage(browser);
    const started = performance.now();
    const picked = await longestGap(p.page, async () => {
      await p.page.setInputFiles('#folder', top);
      await p.page.waitForSelector('#save:not([disabled])', {timeout: 300_000});
    });
    ready.push((performance.now() - started) / 1000);
    page.push(picked.longest);
    const summary = await p.page.textContent('#summary');
    if (!summary.startsWith(`Ready: ${models.toLocaleString('en')} models`)) throw new Error(summary);
    await p.close();

    // The same folder given to an input the page does not listen to, with
    // the timer running until its files are all there, and for as long
    // again as the page took to be ready less that (what the page's worker
    // did meanwhile costs the main thread nothing).
    p = await openPage(browser);
    const alone = await longestGap(p.page, async () => {
      await pickProbe(p.page, top);
      await p.page.waitForFunction((n) => document.getElementById('probe').files.length === n, 2 * models);
      await p.page.waitForTimeout(300);
    });
    bare.push(alone.longest);
    await p.close();
    console.log(`run ${run + 1}: page ${picked.longest.toFixed(0)} ms longest gap, ready in ${ready.at(-1).toFixed(2)} s; bare input ${alone.longest.toFixed(0)} ms`);
  }
  await browser.close();
  const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms`;
  console.log(`page, a folder of ${(2 * models).toLocaleString('en')} files through its folder input, ${runs} interleaved runs:`);
  console.log(`  longest gap of the main thread's 10 ms timer, pick to ready: ${fmt(page)}`);
  console.log(`  the same folder through a bare folder input:                ${fmt(bare)}`);
  console.log(`  page / bare: ${(median(page) / median(bare)).toFixed(2)}x (goal <= 1.25x); pick to ready: median ${median(ready).toFixed(2)} s`);
} finally {
  rmSync(dir, {recursive: true, force: true});
}

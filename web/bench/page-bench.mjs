// The page converting a 256 MiB skin made almost only of records, in
// Debian's headless Chromium from file://: the longest gap of a 10 ms timer
// on the page's main thread (goal: at most 200 ms), and the time from the
// pick to the last result. Runs with the page idle for as long are
// interleaved with them, to show the gaps the machine makes by itself.
//
//   node bench/page-bench.mjs [--runs N] [--mib M]   (defaults: 5 runs, 256 MiB)
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fixture, launch, longestGap, openPage, waitDone} from '../test/support.js';

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const runs = option('--runs', 5);
const mib = option('--mib', 256);

const dir = mkdtempSync(join(tmpdir(), 'm2lk-page-bench-'));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
try {
  fixture(join(dir, 'big.m2'), 4096, 0, 1, mib * 1024 * 1024);
  const skin = join(dir, 'big00.skin');
  const browser = await launch();
  const converting = [];
  const idle = [];
  const seconds = [];
  for (let i = 0; i < runs; i++) {
    // A fresh page each run, so no run holds an earlier one's outputs.
    let p = await openPage(browser);
    const started = performance.now();
    const run = await longestGap(p.page, async () => {
      await p.page.setInputFiles('#files', [skin]);
      await p.page.click('#save');
      const lines = await waitDone(p.page);
      if (lines[0]?.status !== 'converted') throw new Error(`not converted: ${lines[0]?.text}`);
    });
    const took = (performance.now() - started) / 1000;
    await p.close();
    converting.push(run.longest);
    seconds.push(took);

    p = await openPage(browser);
    const still = await longestGap(p.page, () => new Promise((r) => setTimeout(r, took * 1000)));
    await p.close();
    idle.push(still.longest);
    console.log(`run ${i + 1}: converting ${run.longest.toFixed(0)} ms longest gap, ${took.toFixed(2)} s; idle ${still.longest.toFixed(0)} ms`);
  }
  await browser.close();
  const fmt = (xs) => `median ${median(xs).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms`;
  console.log(`page, ${mib} MiB skin, ${runs} interleaved runs:`);
  console.log(`  longest gap of the main thread's 10 ms timer while converting: ${fmt(converting)} (goal <= 200 ms)`);
  console.log(`  the same, page idle for as long:                             ${fmt(idle)}`);
  console.log(`  pick to last result: median ${median(seconds).toFixed(2)} s (${(mib / median(seconds)).toFixed(0)} MiB/s)`);
} finally {
  rmSync(dir, {recursive: true, force: true});
}

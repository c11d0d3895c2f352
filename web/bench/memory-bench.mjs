// The browser's peak memory while the page saves a tree of large files into
// a picked file as a zip, in Debian's headless Chromium with a profile on
// disk: the sum of the proportional set sizes of all the browser's
// processes (from /proc, sampled every 100 ms), against the same browser
// idle with the page open. The page is to stay under 1 GiB for any tree
// whose largest file is under 256 MiB.
//
//   node bench/memory-bench.mjs [--runs N] [--models M] [--skin-mib S]
//   (defaults: 1 run, 6 models of 250 MiB skins)
import {execFileSync} from 'node:child_process';
import {copyFileSync, mkdirSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fixture, launchPersistent, memoryBelow, openServed, waitEnd} from '../test/support.js';

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const runs = option('--runs', 1);
const models = option('--models', 6);
const skinMiB = option('--skin-mib', 250);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

const dir = mkdtempSync(join(tmpdir(), 'm2lk-memory-bench-'));
// What each run leaves open, closed when it ends (or the script stops).
const closers = [];
const closing = {after: (f) => closers.push(f)};
try {
  const top = join(dir, 'top');
  mkdirSync(top);
  fixture(join(top, 'm0.m2'), 64 * 1024, 2, 1, skinMiB * 2 ** 20);
  for (let i = 1; i < models; i++) {
    copyFileSync(join(top, 'm0.m2'), join(top, `m${i}.m2`));
    copyFileSync(join(top, 'm000.skin'), join(top, `m${i}00.skin`));
  }
  execFileSync('sync');

  const peaks = [];
  const idles = [];
  const seconds = [];
  for (let run = 0; run < runs; run++) {
    const profile = join(dir, 'profile');
    const context = await launchPersistent(profile);
    closers.push(() => context.close());
    const {page} = await openServed(closing, null, {context});
    // The browser idle with the page open, over a second.
    let idle = 0;
    for (let i = 0; i < 10; i++) {
      idle = Math.max(idle, memoryBelow());
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    let peak = 0;
    const sampler = setInterval(() => {
      peak = Math.max(peak, memoryBelow());
    }, 100);
    const started = performance.now();
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save');
    await page.click('#save');
    await waitEnd(page, 900_000);
    clearInterval(sampler);
    seconds.push((performance.now() - started) / 1000);
    const summary = await page.textContent('#summary');
    if (!summary.startsWith('Done in')) throw new Error(summary);
    while (closers.length) await closers.pop()();
    rmSync(profile, {recursive: true, force: true});
    peaks.push(peak);
    idles.push(idle);
    console.log(`run ${run + 1}: peak ${mib(peak)} MiB (idle ${mib(idle)} MiB), ${seconds.at(-1).toFixed(1)} s`);
  }
  console.log(`page, ${models} models with ${skinMiB} MiB skins saved as a zip into a picked file, ${runs} runs:`);
  console.log(`  peak memory over the browser's processes: median ${mib(median(peaks))} MiB, max ${mib(Math.max(...peaks))} MiB (goal < 1024)`);
  console.log(`  the same browser idle, the page open:     median ${mib(median(idles))} MiB`);
  console.log(`  pick to last byte:                        median ${median(seconds).toFixed(1)} s`);
} finally {
  while (closers.length) await closers.pop()().catch(() => {});
  rmSync(dir, {recursive: true, force: true});
}

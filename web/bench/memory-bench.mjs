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
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {largeSkinTree, launchPersistent, memoryBelow, openServed, saveSampled} from '../test/support.js';
import {closers, median, option} from './common.js';

const runs = option('--runs', 1);
const models = option('--models', 6);
const skinMiB = option('--skin-mib', 250);
const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

const dir = mkdtempSync(join(tmpdir(), 'm2lk-memory-bench-'));
const open = closers();
try {
  const top = largeSkinTree(dir, models, skinMiB);
  execFileSync('sync');

  const peaks = [];
  const idles = [];
  const seconds = [];
  for (let run = 0; run < runs; run++) {
    const profile = join(dir, 'profile');
    const context = await launchPersistent(profile);
    open.add(() => context.close());
    const {page} = await openServed(open.closing, null, {context});
    // The browser idle with the page open, over a second.
    let idle = 0;
    for (let i = 0; i < 10; i++) {
      idle = Math.max(idle, memoryBelow());
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const {seconds: took, peak, summary} = await saveSampled(page, top, {every: 100, timeout: 900_000});
    seconds.push(took);
    if (!summary.startsWith('Done in')) throw new Error(summary);
    await open.closeAll();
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
  await open.closeAll();
  rmSync(dir, {recursive: true, force: true});
}

// node bench/client_open.mjs DATA [--runs N]
//
// openClient in Node over the archives of a client's Data folder (Blobs of
// fs.openAsBlob, so that only the slices asked for are read), for the
// record: the time to open it and the process's memory at its peak (RSS,
// sampled every millisecond while it opens, and Linux's high-water mark,
// VmHWM, once it is open and at the end), then the time of names.length, of walking every name and of
// one read. Goal for m2lk-client-fixture's default folder (12 archives,
// 1,001,200 names): opened in at most 2 s, at most 256 MiB. The package must
// be built first (cmake --workflow --preset wasm).
import { openAsBlob, readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

import { memorySize, openClient } from '../npm/index.js';

const args = process.argv.slice(2);
const data = args.find((a) => !a.startsWith('--'));
const runsAt = args.indexOf('--runs');
const runs = runsAt >= 0 ? Number(args[runsAt + 1]) : 1;
if (!data || !Number.isInteger(runs) || runs < 1) {
  process.stderr.write('client_open.mjs: usage: node bench/client_open.mjs DATA [--runs N]\n');
  process.exit(2);
}
const MiB = 1024 * 1024;
const highWater = () => {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync('/proc/self/status', 'utf8'));
    return m ? Number(m[1]) * 1024 : NaN;
  } catch {
    return NaN;
  }
};

const walk = (dir) =>
  readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? walk(join(dir, n)) : [join(dir, n)]));
const files = await Promise.all(
  walk(data).map(async (p) => ({ name: relative(data, p), blob: await openAsBlob(p) })),
);

const before = process.memoryUsage().rss;
for (let run = 0; run < runs; run++) {
  let peak = process.memoryUsage().rss;
  const sampler = setInterval(() => {
    peak = Math.max(peak, process.memoryUsage().rss);
  }, 1);
  const t0 = performance.now();
  const client = await openClient(files);
  const opened = performance.now() - t0;
  clearInterval(sampler);
  peak = Math.max(peak, process.memoryUsage().rss);
  // The kernel's high-water mark, which sees inside the module's calls too
  // (the first run's: later runs start from it).
  const openedHighWater = highWater();
  const t1 = performance.now();
  const count = client.names.length;
  const counted = performance.now() - t1;
  const t2 = performance.now();
  let bytes = 0;
  for (const name of client.names) bytes += name.length;
  const walked = performance.now() - t2;
  const afterNames = process.memoryUsage().rss;
  const t3 = performance.now();
  const some = client.match(client.names[count >> 1]);
  const read = some.length ? (await client.read(some[0])).length : 0;
  const readTime = performance.now() - t3;
  console.log(
    `run ${run + 1}: opened ${files.length} files (${client.archives.length} archives, ${count} names) in ` +
      `${(opened / 1000).toFixed(2)} s; RSS ${(before / MiB).toFixed(0)} MiB before, peak while opening ` +
      `${(peak / MiB).toFixed(0)} MiB, VmHWM ${(openedHighWater / MiB).toFixed(0)} MiB then and ${(highWater() / MiB).toFixed(0)} MiB at the end; module memory ` +
      `${(memorySize() / MiB).toFixed(0)} MiB; names.length ${counted.toFixed(1)} ms; every name walked ` +
      `(${bytes} UTF-16 units) ${walked.toFixed(0)} ms, RSS then ${(afterNames / MiB).toFixed(0)} MiB; ` +
      `a match and a read (${read} bytes) ${readTime.toFixed(1)} ms`,
  );
  client.close();
}

// node bench/node_bench.mjs [--tiny] [--runs N]
//
// The npm package in Node, against one copy of the input (bytes.slice()):
// - convertModel on an 8 MiB model with 64 cameras, goal <= 3x the copy;
// - convertSkin on a 256 MiB skin made almost only of records, goal <= 3x;
// - the module's memory after 100 conversions of the 8 MiB model, goal: no
//   larger than after the first;
// - convertModel on a 512 MiB model with 64 cameras, for the record.
// Runs are interleaved (copy, conversion, copy, ...) and the medians are
// compared. --tiny: small inputs and few runs, a smoke run for CI. The
// package must be built first (cmake --workflow --preset wasm).
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { convertModel, convertSkin, memorySize } from '../npm/index.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../npm/support/fixture.js';

// Collecting garbage between runs keeps one run's arrays out of the next
// one's time; that needs --expose-gc, so the script starts itself with it.
if (typeof globalThis.gc !== 'function') {
  const r = spawnSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

const args = process.argv.slice(2);
const tiny = args.includes('--tiny');
const runsAt = args.indexOf('--runs');
const runs = runsAt >= 0 ? Number(args[runsAt + 1]) : tiny ? 3 : 15;
if (!Number.isInteger(runs) || runs < 1) {
  process.stderr.write('node_bench.mjs: --runs takes a whole number of runs, 1 or more\n');
  process.exit(2);
}
const MiB = 1024 * 1024;
const modelBytes = tiny ? 1 * MiB : 8 * MiB;
const skinBytes = tiny ? 4 * MiB : 256 * MiB;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function timed(f) {
  gc();
  const start = performance.now();
  const out = f();
  const ms = performance.now() - start;
  if (out.length === 0) throw new Error('no output');
  return ms;
}

// Interleaved runs of the copy and the conversion, in alternating order.
function compare(label, bytes, convert, goal, n = runs) {
  convert(bytes); // the first call sizes the module's memory
  const copy = [];
  const conv = [];
  for (let i = 0; i < n; i++) {
    if (i % 2) {
      conv.push(timed(() => convert(bytes)));
      copy.push(timed(() => bytes.slice()));
    } else {
      copy.push(timed(() => bytes.slice()));
      conv.push(timed(() => convert(bytes)));
    }
  }
  const ratio = median(conv) / median(copy);
  const mib = (bytes.length / MiB).toFixed(0);
  console.log(
    `${label} (${mib} MiB): ${median(conv).toFixed(2)} ms, a copy ${median(copy).toFixed(2)} ms: ` +
      `${ratio.toFixed(2)}x` + (goal ? ` (goal <= ${goal}x: ${ratio <= goal ? 'met' : 'MISSED'})` : ` (${n} runs)`),
  );
}

console.log(`m2lk package in Node ${process.version}, medians of ${runs} interleaved runs`);

// Memory first, while the module holds nothing larger than this model.
const model = buildModel(modelWithCamerasAtEnd(modelBytes, 64));
convertModel(model);
const afterFirst = memorySize();
for (let i = 1; i < 100; i++) convertModel(model);
const afterHundred = memorySize();
console.log(
  `memory after 1 conversion of the ${modelBytes / MiB} MiB model: ${(afterFirst / MiB).toFixed(2)} MiB, ` +
    `after 100: ${(afterHundred / MiB).toFixed(2)} MiB (goal: no larger: ${afterHundred <= afterFirst ? 'met' : 'MISSED'})`,
);

compare(`convertModel, 64 cameras`, model, convertModel, 3);

// Records fill the skin but for its header, a 16-byte gap and an 8-byte tail.
const recordBytes = skinBytes - 48 - 16 - 8;
const submeshes = Math.floor(recordBytes / 2 / 48);
const units = Math.floor((recordBytes - submeshes * 48) / 24);
const skin = buildSkin({ ...wellFormedSkin(submeshes, units, 16, 8), seed: 3 });
compare(`convertSkin, ${submeshes + units} records`, skin, convertSkin, 3);

const large = buildModel(modelWithCamerasAtEnd(tiny ? 16 * MiB : 512 * MiB, 64));
compare('convertModel, 64 cameras', large, convertModel, undefined, Math.min(runs, 5));
console.log(`memory after it: ${(memorySize() / MiB).toFixed(2)} MiB`);

// The results list's data at the size of large runs, in node: the time to
// take a plan's items (the natural sort), a run's results in batches of
// 150, and the lines shown for the filter and a search (goal: well under
// 200 ms each at 6,000 lines, the page's limit for a task, drawing aside).
//
//   node bench/results-bench.mjs [--lines N ...]   (defaults: 6,000 and 60,000)
import {addResults, newList, setFilter, setItems, visibleRows} from '../src/rows.js';

const sizes = process.argv.includes('--lines')
  ? process.argv.slice(process.argv.indexOf('--lines') + 1).map(Number)
  : [6000, 60000];

const time = (fn) => {
  const start = performance.now();
  fn();
  return performance.now() - start;
};

for (const lines of sizes) {
  const models = Math.floor(lines / 2);
  const items = [];
  const results = [];
  for (let i = 0; i < models; i++) {
    const folder = `top/f${i % 30}/`;
    const model = items.length;
    items.push({path: `${folder}m${i}.m2`, role: 'model', size: 4096, group: model});
    items.push({path: `${folder}m${i}00.skin`, role: 'skin', size: 512, group: model});
    const refused = i % 299 === 7;
    results.push(refused ? {item: model, status: 'refused', reason: 'not an M2 model (no MD20 signature)'} : {item: model, status: 'converted', output: {size: 4196}});
    results.push({item: model + 1, status: refused ? 'leftOut' : 'converted', reason: refused ? 'its model is refused' : undefined, output: {size: 512}});
  }
  const state = newList();
  const plan = time(() => setItems(state, items));
  let worstBatch = 0;
  for (let at = 0; at < results.length; at += 150) {
    worstBatch = Math.max(worstBatch, time(() => addResults(state, results.slice(at, at + 150))));
  }
  const all = time(() => visibleRows(state));
  const problems = time(() => {
    setFilter(state, {problemsOnly: true});
    visibleRows(state);
  });
  const search = time(() => {
    setFilter(state, {problemsOnly: false, search: 'm12'});
    visibleRows(state);
  });
  console.log(
    `${lines.toLocaleString('en')} lines: plan ${plan.toFixed(1)} ms, worst batch ${worstBatch.toFixed(2)} ms, ` +
      `all lines ${all.toFixed(1)} ms, problems only ${problems.toFixed(1)} ms, search ${search.toFixed(1)} ms`,
  );
}

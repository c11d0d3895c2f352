// The results list's data, apart from its drawing: the natural order of
// names, the order of the lines, the filter and the search, the batches of
// a run, the keys that move the active line, and the words of each line.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {byCodePoint, naturalCompare} from '../src/natural.js';
import {addResults, dropResults, moveIndex, newList, setFilter, setItems, visibleRows} from '../src/rows.js';
import {lineWords, summaryWords} from '../src/results.js';

describe('natural order', () => {
  test('a table of names in order, each pair both ways', () => {
    const before = [
      ['m2', 'm10'],
      ['m10', 'm100'],
      ['m9.m2', 'm10.m2'],
      ['top/m2/wolf.m2', 'top/m10/bear.m2'], // folder by folder
      ['top/b/c.m2', 'top/b.m2'], // a folder's name against a file's that starts with it
      ['bear.m2', 'Wolf.m2'], // letters without regard to case
      ['m02', 'm2'], // equal as numbers: by code point
      ['Wolf.m2', 'wolf.m2'],
      ['m99999999999999999999', 'm100000000000000000000'], // numbers past 2^53
      ['m0', 'm120'],
      ['wolf00.skin', 'wolf01.skin'],
      ['\uffff', '\u{1f600}'], // code points, not UTF-16 units
    ];
    for (const [a, b] of before) {
      assert.ok(naturalCompare(a, b) < 0, `${a} before ${b}`);
      assert.ok(naturalCompare(b, a) > 0, `${b} after ${a}`);
    }
    assert.equal(naturalCompare('top/m2.m2', 'top/m2.m2'), 0);
    assert.ok(byCodePoint('\uffff', '\u{1f600}') < 0);
  });

  test('the run of m0 … m1050 that text order scrambles, in any starting order', () => {
    const want = ['m0', 'm1', 'm2', 'm10', 'm99', 'm120', 'm1020', 'm1050'];
    const shuffled = ['m1050', 'm120', 'm0', 'm1020', 'm10', 'm2', 'm99', 'm1'];
    assert.deepEqual([...shuffled].sort(naturalCompare), want);
    assert.deepEqual([...want].reverse().sort(naturalCompare), want);
    // Total: names equal but for case or zeros still have one order.
    const ties = ['M2', 'm2', 'm02', 'm002', 'M02'];
    const sorted = [...ties].sort(naturalCompare);
    assert.deepEqual([...ties].reverse().sort(naturalCompare), sorted);
    assert.equal(new Set(sorted).size, ties.length);
  });
});

// Items as a plan gives them: models, their skins (group: the model) and
// files on their own.
function plan(lines) {
  const items = [];
  for (const [path, role, model] of lines) {
    const index = items.length;
    const group = model === undefined ? index : items.findIndex((i) => i.path === model);
    items.push({path, name: path, role, size: 10, group});
  }
  return items;
}
const at = (items, path) => items.findIndex((i) => i.path === path);
const shown = (state) => visibleRows(state).map((r) => (r.level === 2 ? '  ' : '') + state.items[r.item].path + (r.context ? ' (context)' : ''));

describe('the lines shown', () => {
  const items = plan([
    ['d/m10.m2', 'model'],
    ['d/m1000.skin', 'skin', 'd/m10.m2'],
    ['d/m2.m2', 'model'],
    ['d/m200.skin', 'skin', 'd/m2.m2'],
    ['d/m201.skin', 'skin', 'd/m2.m2'],
    ['d/old.m2', 'model'],
    ['d/old00.skin', 'skin', 'd/old.m2'],
    ['d/lone00.skin', 'skin'],
    ['d/wolf.blp', 'copy'],
  ]);
  const status = {
    'd/m10.m2': ['converted'], 'd/m1000.skin': ['converted'],
    'd/m2.m2': ['converted'], 'd/m200.skin': ['converted'], 'd/m201.skin': ['refused', 'Not A Skin (too short)'],
    'd/old.m2': ['refused', 'an older layout than lk (version 263)'], 'd/old00.skin': ['leftOut', 'its model d/old.m2 is refused'],
    'd/lone00.skin': ['copied'], 'd/wolf.blp': ['copied'],
  };
  const all = items.map((item, i) => ({item: i, status: status[item.path][0], reason: status[item.path][1]}));

  test('problems first, then natural order, each model with its skins', () => {
    const state = newList();
    setItems(state, items);
    addResults(state, all);
    assert.deepEqual(shown(state), [
      'd/m2.m2', '  d/m200.skin', '  d/m201.skin', // a refused skin makes its group a problem
      'd/old.m2', '  d/old00.skin',
      'd/lone00.skin', 'd/m10.m2', '  d/m1000.skin', 'd/wolf.blp',
    ]);
    const rows = visibleRows(state);
    assert.deepEqual(rows.filter((r) => r.level === 1).map((r) => [r.posinset, r.setsize]), [[1, 5], [2, 5], [3, 5], [4, 5], [5, 5]]);
    assert.deepEqual(rows.filter((r) => r.level === 2).map((r) => [r.posinset, r.setsize]), [[1, 2], [2, 2], [1, 1], [1, 1]]);
  });

  test('batches in any order give the lines that all at once give; a changed result moves its group', () => {
    const whole = newList();
    setItems(whole, items);
    addResults(whole, all);
    const batched = newList();
    setItems(batched, items);
    const order = [8, 3, 0, 5, 7, 1, 6, 2, 4];
    addResults(batched, order.slice(0, 2).map((i) => all[i]));
    // A skin in before its model: the model's line stands for its group, pending.
    assert.deepEqual(visibleRows(batched).map((r) => [items[r.item].path, r.pending]), [['d/m2.m2', true], ['d/m200.skin', false], ['d/wolf.blp', false]]);
    for (let k = 2; k < order.length; k += 3) addResults(batched, order.slice(k, k + 3).map((i) => all[i]));
    assert.deepEqual(shown(batched), shown(whole));
    addResults(batched, [{item: 4, status: 'converted'}]);
    assert.equal(shown(batched)[0], 'd/old.m2');
    // Dropped and taken again whole, as at a run's end: as at first.
    dropResults(batched);
    assert.deepEqual(visibleRows(batched), []);
    addResults(batched, all);
    assert.deepEqual(shown(batched), shown(whole));
  });

  test('only problems; a search over path and reason in any case, with its model for context', () => {
    const state = newList();
    setItems(state, items);
    addResults(state, all);
    const cases = [
      [{problemsOnly: true, search: ''}, ['d/m2.m2', '  d/m200.skin', '  d/m201.skin', 'd/old.m2', '  d/old00.skin']],
      [{problemsOnly: false, search: 'M10'}, ['d/m10.m2', '  d/m1000.skin']],
      [{problemsOnly: false, search: 'too short'}, ['d/m2.m2 (context)', '  d/m201.skin']],
      [{problemsOnly: false, search: 'IS REFUSED'}, ['d/old.m2 (context)', '  d/old00.skin']],
      [{problemsOnly: true, search: 'blp'}, []],
      [{problemsOnly: false, search: 'blp'}, ['d/wolf.blp']],
      [{problemsOnly: false, search: '  '}, shown(state)],
      [{problemsOnly: false, search: 'nothing of the kind'}, []],
    ];
    for (const [filter, want] of cases) {
      setFilter(state, filter);
      assert.deepEqual(shown(state), want, JSON.stringify(filter));
    }
  });
});

test('keys move the active line within the list', () => {
  const rows = [{level: 1}, {level: 2}, {level: 2}, {level: 1}, {level: 1}];
  const cases = [
    ['ArrowDown', -1, 0], ['ArrowDown', 0, 1], ['ArrowDown', 4, 4], ['ArrowUp', 0, 0], ['ArrowUp', -1, 0],
    ['Home', 3, 0], ['End', 0, 4], ['PageDown', 1, 4], ['PageUp', 4, 1], ['ArrowLeft', 2, 0], ['ArrowLeft', 3, 3],
    ['Enter', 2, undefined], ['a', 2, undefined],
  ];
  for (const [key, from, to] of cases) assert.equal(moveIndex(key, from, rows.length, 3, rows), to, `${key} from ${from}`);
  assert.equal(moveIndex('End', -1, 0, 3, []), undefined);
});

test('the words of a line say its status and what the file is', () => {
  const cases = [
    ['converted', {role: 'model'}, 'Converted'],
    ['copied', {role: 'copy'}, 'Copied'],
    ['copied', {role: 'skin', orphan: true}, 'Copied as it is, a skin without its model'],
    ['converted', {role: 'skin', orphan: true}, 'Converted, a skin without its model'],
    ['refused', {role: 'skin', orphan: true}, 'Refused, a skin without its model'],
    ['copied', {role: 'animation'}, 'Copied, an animation of its model'],
    ['leftOut', {role: 'skin'}, 'Left out'],
    ['leftAlone', {role: 'skin'}, 'Left alone'],
    ['passedOver', {role: 'model'}, 'Passed over'],
    ['cancelled', {role: 'model'}, 'Not converted'],
    ['cancelled', {role: 'copy'}, 'Not copied'],
  ];
  for (const [status, about, want] of cases) assert.equal(lineWords(status, about), want, `${status} ${JSON.stringify(about)}`);
  assert.equal(summaryWords(['model', 'skin', 'skin', 'copy', 'animation']), '1 model and 2 skins');
});

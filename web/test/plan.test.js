// Which dropped files the page converts, and how: m2lk-batch's rules,
// applied to paths alone.
import assert from 'node:assert/strict';
import {test} from 'node:test';
import {companionNames} from 'm2lk';
import {byCodePoint, namesRoot, packName, packPlan} from '../src/plan.js';

// Each case: the paths dropped, the models with their skins, the skins
// converted on their own, and how many files are left alone.
const cases = [
  {
    name: 'a model, its skins, a lone skin, an output and another file',
    paths: ['wolf.m2', 'wolf00.skin', 'wolf01.skin', 'wolf03.skin', 'bear00.skin', 'wolf.m2_lk', 'notes.txt'],
    models: {'wolf.m2': ['wolf00.skin', 'wolf01.skin', 'wolf03.skin']},
    lone: ['bear00.skin'],
    leftAlone: 2,
  },
  {
    name: 'skins only in the model\'s own folder',
    paths: ['a/wolf.m2', 'b/wolf00.skin', 'a/wolf01.skin', 'a/sub/wolf02.skin'],
    models: {'a/wolf.m2': ['a/wolf01.skin']},
    lone: ['a/sub/wolf02.skin', 'b/wolf00.skin'],
    leftAlone: 0,
  },
  {
    name: '.m2 in any case is a model; a skin is found by its exact name, else in any ASCII case',
    paths: ['WOLF.M2', 'WOLF00.skin', 'WOLF01.SKIN', 'wolf01.skin', 'x.M2', 'Tiger.M2', 'TIGER00.SKIN', 'ÄX.m2', 'äx00.skin'],
    models: {'WOLF.M2': ['WOLF00.skin', 'WOLF01.SKIN'], 'x.M2': [], 'Tiger.M2': ['TIGER00.SKIN'], 'ÄX.m2': []},
    lone: ['wolf01.skin', 'äx00.skin'],
    leftAlone: 0,
  },
  {
    name: 'two models that name one skin both list it, and it is no lone skin',
    paths: ['wolf.M2', 'wolf.m2', 'wolf00.skin'],
    models: {'wolf.M2': ['wolf00.skin'], 'wolf.m2': ['wolf00.skin']},
    lone: [],
    leftAlone: 0,
  },
  {
    name: 'outputs are never inputs, and names merely containing .m2 are not models',
    paths: ['wolf.m2_lk', 'wolf00.skin_lk', 'wolf.m2.txt', 'dir.m2/readme', 'm2'],
    models: {},
    lone: [],
    leftAlone: 5,
  },
  {
    name: 'a file dropped twice is one input',
    paths: ['wolf.m2', 'wolf.m2', 'wolf00.skin', 'wolf00.skin', 'x.txt', 'x.txt'],
    models: {'wolf.m2': ['wolf00.skin']},
    lone: [],
    leftAlone: 1,
  },
];

test('the page plans conversions by m2lk-batch\'s rules', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      const entries = c.paths.map((path) => ({path, size: 1}));
      const result = packPlan(entries, companionNames);
      const pathOf = (k) => entries[result.items[k].index].path;
      const models = Object.fromEntries([...result.skinsOf].map(([k, skins]) => [pathOf(k), skins.map(pathOf)]));
      assert.deepEqual(models, c.models);
      // Models come in path order, so every run lists them alike.
      assert.deepEqual(Object.keys(models), Object.keys(c.models).sort());
      const lone = result.items.flatMap((item, k) => (item.orphan ? [pathOf(k)] : []));
      assert.deepEqual(lone, c.lone);
      assert.equal(result.leftAlone, c.leftAlone);
    });
  }
});

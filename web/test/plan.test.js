// Which dropped files the page converts, and how: m2lk-batch's rules,
// applied to paths alone.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {copyFileSync, mkdirSync, writeFileSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {test} from 'node:test';
import {companionNames} from 'm2lk';
import {byCodePoint, caseVariantReason, namesRoot, packName, packPlan, sortedByCodePoint} from '../src/plan.js';
import {fixture, nativeTool, scratch} from './support.js';

// Each case: the paths dropped, the models with their skins, the skins
// converted on their own, the case variants (by their companion skins), and
// how many files are left alone.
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
    name: '.m2 in any case is a model; a skin is found by its exact name, else the first in name order in any ASCII case',
    paths: ['WOLF.M2', 'WOLF00.skin', 'WOLF01.SKIN', 'wolf01.skin', 'x.M2', 'Tiger.M2', 'TIGER00.SKIN', 'ÄX.m2', 'äx00.skin'],
    models: {'WOLF.M2': ['WOLF00.skin', 'WOLF01.SKIN'], 'x.M2': [], 'Tiger.M2': ['TIGER00.SKIN'], 'ÄX.m2': []},
    lone: ['äx00.skin'],
    variants: {'wolf01.skin': 'WOLF01.SKIN'},
    leftAlone: 0,
  },
  {
    name: 'another skin of a companion\'s name in another ASCII case is its case variant, whichever of them is the exact one',
    paths: ['c/w.m2', 'c/w00.skin', 'c/W00.SKIN', 'c/W00.skin', 'c/w01.SKIN', 'c/W01.SKIN', 'c/w02.txt', 'c/W02.skin', 'v/x.M2', 'v/X00.SKIN', 'v/x00.skin', 'u/W00.SKIN', 'u/w00.skin'],
    models: {'c/w.m2': ['c/w00.skin', 'c/W01.SKIN', 'c/W02.skin'], 'v/x.M2': ['v/x00.skin']},
    lone: ['u/W00.SKIN', 'u/w00.skin'],
    variants: {'c/W00.SKIN': 'c/w00.skin', 'c/W00.skin': 'c/w00.skin', 'c/w01.SKIN': 'c/W01.SKIN', 'v/X00.SKIN': 'v/x00.skin'},
    leftAlone: 1,
  },
  {
    // The last model's companion names it, as in m2lk-batch.
    name: 'two models each with its own exact skin: neither skin is the other\'s variant',
    paths: ['Tiger.M2', 'tiger.m2', 'Tiger00.skin', 'tiger00.skin', 'TIGER00.SKIN'],
    models: {'Tiger.M2': ['Tiger00.skin'], 'tiger.m2': ['tiger00.skin']},
    lone: [],
    variants: {'TIGER00.SKIN': 'tiger00.skin'},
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
      const variants = Object.fromEntries(result.items.flatMap((item, k) => (item.role === 'variant' ? [[pathOf(k), pathOf(item.of)]] : [])));
      assert.deepEqual(variants, c.variants ?? {});
      assert.equal(result.leftAlone, c.leftAlone);
    });
  }
});

// The pack's roles against m2lk-batch's own, on a tree whose names try the
// rules: what `m2lk-batch -n --json --into DIR -R` would convert or copy is
// what the plan converts (models, their skins) or copies (animation files,
// skins without their model, every other file), and what it fails (a case
// variant of a companion skin, in its words), and nothing else.
test('the pack\'s roles are m2lk-batch --into -R\'s, file for file', (t) => {
  const dir = scratch(t);
  const top = join(dir, 't');
  const files = [
    'A/Tiger.M2', 'A/TIGER00.SKIN', 'A/tiger00.skin', 'A/wolf.M2', 'A/wolf.m2', 'A/wolf00.skin', 'A/wolf0000-00.anim',
    'A/WOLF0001-02.ANIM', 'A/wolf000-00.anim', 'A/wolfx000-00.anim', 'A/x.m2_lk', 'A/y.skin_LK', 'A/z.m2.m2lk-0123abcd.tmp',
    'B/lone00.skin', 'B/tex.blp', 'B/sub/deep.txt', 'B/sub/bear.m2', 'B/sub/bear03.skin', 'B/sub/bear0003-10.anim', 'B/bear00.skin',
    'C/Tiger.M2', 'C/tiger.m2', 'C/Tiger00.skin', 'C/tiger00.skin', 'C/TIGER00.SKIN', 'C/w.m2', 'C/w00.skin', 'C/W00.SKIN', 'C/w01.SKIN',
    'C/W01.SKIN', 'C/W02.txt', 'C/sub/W00.SKIN',
  ];
  for (const path of files) {
    mkdirSync(dirname(join(top, path)), {recursive: true});
    if (/\.m2$/i.test(path)) {
      fixture(join(dir, 'model.m2'), 4096, 0, 0);
      copyFileSync(join(dir, 'model.m2'), join(top, path));
    } else {
      writeFileSync(join(top, path), path);
    }
  }
  const r = spawnSync(nativeTool('m2lk-batch'), ['-n', '--json', '--into', join(dir, 'out'), '-R', 'A', 'B', 'C'], {cwd: top, encoding: 'utf8'});
  // The case variants fail, and fail the run.
  assert.equal(r.status, 1, r.stderr);
  const lines = r.stdout.trim().split('\n').map((line) => JSON.parse(line));
  const native = Object.fromEntries(lines.map((l) => [l.input, l.status === 'failed' ? `failed: ${l.reason}` : l.status]));
  assert.deepEqual(lines.filter((l) => l.status === 'failed').map((l) => l.input).sort(), ['A/tiger00.skin', 'C/TIGER00.SKIN', 'C/W00.SKIN', 'C/w01.SKIN']);
  const entries = files.map((path) => ({path: `t/${path}`, size: 1}));
  const {items} = packPlan(entries, companionNames);
  const pathOf = (item) => entries[item.index].path;
  const ours = Object.fromEntries(items.map((item) => [
    pathOf(item).slice(2),
    item.role === 'variant' ? `failed: ${caseVariantReason(pathOf(items[item.of]))}`
    : item.role === 'model' || (item.role === 'skin' && !item.orphan) ? 'would-convert'
    : 'would-copy',
  ]));
  assert.deepEqual(ours, native);
  assert.deepEqual(namesRoot(entries.map((e) => e.path)), {root: '', known: false});
});

test('the names\' root: the folder above the first one the client knows', async (t) => {
  const cases = [
    [['pack/Creature/wolf/wolf.m2', 'pack/notes.txt'], 'pack/', true],
    [['a/b/WORLD/x.blp', 'a/c/Creature/y.m2'], 'a/b/', true],
    [['Creature/wolf.m2'], '', true],
    [['x/creature.m2', 'x/y/z.blp'], '', false],
    [['b/Textures/t.blp', 'a/sound/s.wav'], 'a/', true],
    [['z/creature/x.m2', 'a/notes.txt', 'm/n/World/y.blp', 'q/Item/i.m2'], 'm/n/', true],
    [['c/x/Sound/s.wav', 'c/Sound/t.wav', 'c/y/Sound/u.wav'], 'c/', true],
  ];
  for (const [paths, root, known] of cases) {
    await t.test(paths.join(', '), () => assert.deepEqual(namesRoot(paths), {root, known}));
  }
  assert.equal(packName('pack/Creature/w.m2', 'pack/'), 'Creature/w.m2');
  assert.equal(packName('other/w.m2', 'pack/'), null);
});

test('paths sort by code point, as their UTF-8 bytes do', () => {
  const utf8Order = (paths) => [...paths].sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)));
  // With a character past U+FFFF (the comparison), and without (the engine's own sort).
  const cases = [
    ['a\u{1F600}', 'a\uFF5E', 'a~', 'A', 'a\u00E9'],
    ['a\uFF5E', 'a\uE000', 'a\uD7FF', 'a~', 'A', 'a\u00E9', 'ab', 'a', 'a/b', 'a.b'],
    ['x/\u{10000}', 'x/\uFFFF', 'x/\uE000', 'x/z'],
  ];
  for (const paths of cases) {
    assert.deepEqual([...paths].sort(byCodePoint), utf8Order(paths), paths.join(' '));
    assert.deepEqual(sortedByCodePoint([...paths]), utf8Order(paths), paths.join(' '));
  }
  // The plan lists its files in that order.
  const paths = cases[1].map((p) => `${p}.blp`);
  const {items} = packPlan(paths.map((path) => ({path, size: 1})), companionNames);
  assert.deepEqual(items.map((item) => paths[item.index]), utf8Order(paths));
});

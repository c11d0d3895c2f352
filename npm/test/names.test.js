// Names as the native m2lk makes them: the companion skins it looks for and
// the outputs it writes, counted in bytes of UTF-8 as it counts them.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { companionNames, outputName } from '../index.js';
import { buildModel, buildSkin } from '../support/fixture.js';
import { run, scratchDir } from '../support/native.js';

const skins = (base) => [0, 1, 2, 3].map((i) => `${base}0${i}.skin`);

test('companion names drop the last three bytes of the UTF-8 name', () => {
  const cases = [
    ['wolf.m2', 'wolf'],
    ['models/wolf.M2', 'models/wolf'],
    ['wölf.m2', 'wölf'],
    ['狼.m2', '狼'],
    // The euro sign is three bytes: it goes alone.
    ['a.m€', 'a.m'],
    ['ab', 'ab'],
    ['', ''],
    // A cut inside a character leaves a part of it, which reads as U+FFFD.
    ['é12', '\ufffd'],
  ];
  for (const [model, base] of cases) assert.deepEqual(companionNames(model), skins(base), model);
});

test('the native m2lk finds the skins by these names and writes these outputs', (t) => {
  for (const model of ['wolf.m2', 'wölf.m2', '狼.m2', 'a.m€', 'ab']) {
    const dir = scratchDir(t);
    writeFileSync(join(dir, model), buildModel());
    for (const skin of companionNames(model)) writeFileSync(join(dir, skin), buildSkin());
    const { status, reasons } = run(dir, 'm2lk', [model]);
    assert.equal(status, 0, [...reasons].join('\n'));
    for (const name of [model, ...companionNames(model)]) assert.ok(existsSync(join(dir, outputName(name))), `${model}: ${outputName(name)}`);
  }
});

test('an output name is the whole name followed by _lk', () => {
  for (const name of ['wolf.m2', 'dir.d/wolf00.skin', 'wölf.m2', '']) assert.equal(outputName(name), `${name}_lk`);
});

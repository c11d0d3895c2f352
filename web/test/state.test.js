// The page's state functions, in node: what each stage shows, what is in,
// the names' roots offered, the rate, and the route a choice sends.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import * as S from '../src/state.js';

const summaryWords = (roles) => `${roles.filter((r) => r === 'model').length} models and ${roles.filter((r) => r === 'skin').length} skins`;
const item = (path, role = 'model', size = 1000, name = path) => ({path, role, size, group: 0, name});
const plan = (items, more = {}) => ({items, leftAlone: 0, files: items.length, bytes: 0, zipBytes: 5000, archiveBytes: 7000, ...more});
const ready = (more = {}) => ({...S.initialState({canSave: true, canFolder: true}), stage: 'ready', plan: plan([item('a/wolf.m2'), item('a/wolf00.skin', 'skin')]), ...more});

describe('what is in', () => {
  test('files by their top folder, a path added twice counted once with its later size', () => {
    const seen = new Map();
    let inputs = S.addInputs([], [{path: 'creature/a.m2', size: 10}, {path: 'creature/b/c.skin', size: 5}, {path: 'x.m2', size: 1}], seen);
    inputs = S.addInputs(inputs, [{path: 'world/t.m2', size: 7}, {path: 'creature/a.m2', size: 30}], seen);
    assert.deepEqual(inputs, [
      {name: 'creature', files: 2, bytes: 35},
      {name: '', files: 1, bytes: 1},
      {name: 'world', files: 1, bytes: 7},
    ]);
    // A folder being listed is shown as such until the plan counts it among the rest.
    const lines = S.inputLines({inputs, listed: ['big'], plan: {files: 14}});
    assert.deepEqual(lines, ['creature/: 2 files, 35 bytes', 'Files picked alone: 1 file, 1 bytes', 'world/: 1 file, 7 bytes', 'big/: being listed']);
    assert.deepEqual(S.inputLines({inputs: [], listed: ['big'], plan: null}), ['big/: being listed']);
  });

  test('picks are taken between runs only, and a pick after a saved run starts over', () => {
    const stages = ['empty', 'reading', 'ready', 'saving', 'listing', 'converting', 'writing', 'finishing', 'cancelling', 'done'];
    assert.deepEqual(stages.filter(S.takesPicks), ['empty', 'reading', 'ready', 'done']);
    assert.deepEqual(stages.filter(S.startsOver), ['done']);
  });
});

describe('the names\' root', () => {
  test('every folder prefix of the first path below the plan\'s root, with the plan\'s own', () => {
    const cases = [
      [plan([item('Data/creature/wolf/wolf.m2'), item('Data/world/oak.m2')], {root: 'Data/'}), ['', 'Data/', 'Data/creature/', 'Data/creature/wolf/']],
      // The first path in code-point order, not in the plan's order.
      [plan([item('b/x.m2'), item('a/y.m2')]), ['', 'a/']],
      [plan([item('wolf.m2')], {root: ''}), ['']],
      // A root that is no prefix of the first path is still offered.
      [plan([item('a/b/c.m2'), item('z/q/d.m2')], {root: 'z/q/'}), ['', 'z/', 'z/q/']],
      [null, ['']],
    ];
    for (const [p, want] of cases) assert.deepEqual(S.rootChoices(p), want, JSON.stringify(p?.items));
  });

  test('the words: an example name, the files left out, a root of no client folder', () => {
    assert.equal(S.namesWords(plan([item('Data/creature/w.m2', 'model', 1, 'creature/w.m2')], {root: 'Data/', knownRoot: true})), 'e.g. creature/w.m2');
    assert.equal(
      S.namesWords(plan([item('x/a.m2', 'model', 1, null), item('y/b.m2', 'model', 1, 'b.m2')], {root: 'y/', knownRoot: false})),
      "e.g. b.m2; 1 file outside it left out of the pack; none of the client's folders (creature, world, …) was found in the paths",
    );
    // A root the person chose is not the worker's guess: no word of the client's folders.
    assert.equal(S.namesWords(plan([item('y/b.m2', 'model', 1, 'b.m2')], {root: 'y/', knownRoot: false}), true), 'e.g. b.m2');
    // A plan of a worker that names nothing: the paths are the names.
    assert.equal(S.namesWords({items: [{path: 'a/w.m2'}]}), 'e.g. a/w.m2');
  });
});

describe('the choice', () => {
  test('the options that apply to each choice, and why the others do not', () => {
    const patchOnly = {disabled: true, why: 'for the patch archive only'};
    const on = {disabled: false, why: ''};
    const cases = [
      ['zip', patchOnly, {disabled: true, why: "m2lk's names are the inputs' paths, NAME_lk"}],
      ['tree', patchOnly, on],
      ['patch', on, on],
      ['folder', patchOnly, {disabled: true, why: 'a folder is converted where it lies'}],
    ];
    for (const [choice, patch, root] of cases) {
      const o = S.optionStates(ready({choice}));
      assert.deepEqual([o.compress, o.older, o.root], [patch, patch, root], choice);
    }
    // During a run nothing is changed.
    assert.equal(S.optionStates(ready({choice: 'patch', stage: 'converting'})).compress.disabled, true);
    // Nor the choice itself, which the run read at its Save; between runs every one is open.
    for (const stage of ['saving', 'listing', 'converting', 'writing', 'finishing', 'cancelling']) {
      assert.ok(Object.values(S.choiceStates(ready({stage}))).every((c) => c.disabled), stage);
    }
    for (const stage of ['empty', 'reading', 'ready', 'done']) {
      assert.ok(Object.values(S.choiceStates(ready({stage}))).every((c) => !c.disabled), stage);
    }
    assert.deepEqual(S.choiceStates(ready({canFolder: false})).folder, {disabled: true, why: 'this browser cannot write into a folder (Chrome and Edge can)'});
  });

  test('the button\'s words, the name saved, and the route each choice sends', () => {
    const one = plan([item('a/wolf.m2')]);
    const handle = {name: 'h'};
    const cases = [
      // choice, canSave, plan, words, name, route
      ['zip', true, undefined, 'Convert and save the zip…', 'm2lk-outputs.zip', {kind: 'zip', names: 'm2lk', handle}],
      ['zip', true, one, 'Convert and save wolf.m2_lk…', 'wolf.m2_lk', {kind: 'single', handle}],
      // A file the pack only copies makes no output under m2lk's names.
      ['zip', true, plan([item('a/t.blp', 'copy'), item('a/wolf.m2')]), 'Convert and save wolf.m2_lk…', 'wolf.m2_lk', {kind: 'single', handle}],
      ['zip', false, one, 'Convert, then download wolf.m2_lk', 'wolf.m2_lk', {kind: 'zip', names: 'm2lk'}],
      ['zip', false, undefined, 'Convert, then download the zip', 'm2lk-outputs.zip', {kind: 'zip', names: 'm2lk'}],
      ['tree', true, one, 'Convert and save the tree as a zip…', 'm2lk-lk-tree.zip', {kind: 'zip', names: 'tree', handle}],
      ['patch', true, undefined, 'Convert and save patch-Z.MPQ…', 'patch-Z.MPQ', {kind: 'patch', handle, compress: true}],
      ['patch', false, undefined, 'Convert, then download patch-Z.MPQ', 'patch-Z.MPQ', {kind: 'patch', compress: true}],
      ['folder', true, undefined, 'Pick a folder and convert it in place…', 'm2lk-outputs.zip', {kind: 'folder'}],
    ];
    for (const [choice, canSave, p, words, name, route] of cases) {
      const s = ready({choice, canSave, compress: true, ...(p ? {plan: p} : {})});
      assert.equal(S.actionWords(s), words, `${choice} ${canSave}`);
      assert.equal(S.outputName(s), name, `${choice} ${canSave}`);
      assert.deepEqual(S.routeFor(s, canSave ? {handle} : {}), route, `${choice} ${canSave}`);
    }
    const older = {name: 'patch-Y.MPQ'};
    assert.deepEqual(S.routeFor(ready({choice: 'patch'}), {older}), {kind: 'patch', compress: false, older});
  });

  test('the lines of a run: the whole tree for the pack, the models and skins alone otherwise', () => {
    const items = [item('a/t.blp', 'copy'), item('a/w.m2'), item('a/w00.skin', 'skin'), item('a/w-0000-00.anim', 'animation')];
    for (const i of items.slice(1)) i.group = 1;
    const p = plan(items);
    for (const choice of ['tree', 'patch']) assert.deepEqual(S.runView(p, choice), {items, viewOf: null, workerOf: null});
    for (const choice of ['zip', 'folder']) {
      const view = S.runView(p, choice);
      assert.deepEqual(view.items.map((i) => [i.path, i.group]), [['a/w.m2', 0], ['a/w00.skin', 0]]);
      assert.deepEqual([...view.viewOf], [[1, 0], [2, 1]]);
      assert.deepEqual(view.workerOf, [1, 2]);
    }
  });

  test('Save: when planned, for a folder at any time between runs, never for a download past the limit', () => {
    const cases = [
      [ready(), true],
      [ready({stage: 'reading'}), false],
      [ready({stage: 'converting'}), false],
      // Again after a run, for another choice over the same picks; not while an older patch is read.
      [ready({stage: 'done'}), true],
      [ready({stage: 'done', plan: null}), false],
      [ready({choice: 'patch', olderChecking: 'older.MPQ'}), false],
      [ready({plan: plan([])}), false],
      [ready({choice: 'folder', stage: 'empty', plan: null}), true],
      [ready({choice: 'folder', canFolder: false}), false],
      [ready({canSave: false, downloadLimit: 4999}), false],
      [ready({canSave: false, downloadLimit: 5000}), true],
      [ready({canSave: false, choice: 'patch', downloadLimit: 7000}), true],
      [ready({canSave: false, choice: 'patch', plan: plan([item('a.m2')], {archiveRefused: 'too many'})}), false],
      // Where a file is written, the worker judges a patch archive itself.
      [ready({choice: 'patch', plan: plan([item('a.m2')], {archiveRefused: 'too many'})}), true],
    ];
    for (const [s, can] of cases) assert.equal(S.canStart(s), can, JSON.stringify([s.stage, s.choice, s.canSave, s.downloadLimit]));
  });
});

describe('the words of each stage', () => {
  test('Ready only while the page waits for Save; the run\'s counts replace it, and stay when it is done', () => {
    const progress = {done: 3, found: 9, bytesDone: 2 ** 20, bytesTotal: 3 * 2 ** 20};
    const cases = [
      // stage, ready words, progress words
      ['empty', '', ''],
      ['reading', '', 'Listing the files…'],
      ['ready', /^Ready: 1 models and 1 skins, about 4\.9 KiB of outputs\. Pick where to save them as one zip/, ''],
      ['saving', '', ''],
      ['converting', '', '3 of 9 files done, 1.0 of 3.0 MiB (2 problems so far)'],
      ['writing', '', '3 of 9 files done, 1.0 of 3.0 MiB (2 problems so far)'],
      ['finishing', '', 'Writing the end of the file…'],
      ['cancelling', '', 'Cancelling…'],
      ['done', '', '3 of 9 files done, 1.0 of 3.0 MiB (2 problems so far)'],
    ];
    for (const [stage, readyWords, progressWords] of cases) {
      const s = ready({stage, progress, problems: 2});
      const got = S.readyWords(s, summaryWords);
      if (readyWords instanceof RegExp) assert.match(got, readyWords, stage);
      else assert.equal(got, readyWords, stage);
      assert.equal(S.progressWords(s), progressWords, stage);
    }
    assert.equal(S.progressWords(ready({stage: 'converting'})), 'Converting…');
    assert.equal(S.progressWords(ready({stage: 'reading', found: 1200})), 'Listing the files: 1,200 found…');
  });

  test('what the page says when it waits: the patch, a download, a refusal, nothing found', () => {
    assert.match(S.readyWords(ready({choice: 'patch'}), summaryWords), /, about 6\.8 KiB of outputs\. Pick where to save them as one patch archive: /);
    assert.match(S.readyWords(ready({canSave: false}), summaryWords), /of outputs\. Each is offered as a download when converted\.$/);
    assert.match(
      S.readyWords(ready({canSave: false, downloadLimit: 100}), summaryWords),
      /^Not converted: the outputs would come to 4\.9 KiB, more than this page can offer as a download in this browser \(100 bytes\)/,
    );
    assert.equal(
      S.readyWords(ready({canSave: false, choice: 'patch', plan: plan([item('a.m2')], {archiveRefused: 'a name too long'})}), summaryWords),
      'Not converted: patch-Z.MPQ cannot be made of these files: a name too long.',
    );
    assert.equal(S.readyWords(ready({plan: plan([], {files: 2})}), summaryWords), 'Found no model or skin among the 2 files picked.');
    // A file the pack only copies is not counted as converted.
    assert.match(S.readyWords(ready({plan: plan([item('a.m2'), item('a.blp', 'copy')])}), summaryWords), /^Ready: 1 models and 0 skins/);
  });
});

describe('the rate and the time left', () => {
  test('none until a second has passed; then over the last five seconds of samples', () => {
    const progress = (bytesDone) => ({done: 1, found: 2, bytesDone, bytesTotal: 100 * 2 ** 20});
    let speed = S.startSpeed(1000);
    speed = S.nextSpeed(speed, 1500, 5 * 2 ** 20);
    assert.equal(S.rate(speed, progress(5 * 2 ** 20), 1900), null, 'before a second');
    speed = S.nextSpeed(speed, 2000, 10 * 2 ** 20);
    let r = S.rate(speed, progress(10 * 2 ** 20), 2000);
    assert.equal(r.perSecond, 10 * 2 ** 20);
    assert.equal(r.left, 9);
    assert.equal(S.rateWords(r), '10.0 MiB/s, about 9 s left');
    // A slower stretch: the old samples fall out of the window, and the rate follows.
    for (let t = 3000; t <= 12000; t += 1000) speed = S.nextSpeed(speed, t, 10 * 2 ** 20 + ((t - 2000) / 1000) * 2 ** 20);
    r = S.rate(speed, progress(20 * 2 ** 20), 12000);
    assert.ok(speed.samples[0].t >= 12000 - 6000 && speed.samples[0].t <= 12000 - 5000, JSON.stringify(speed.samples[0]));
    assert.equal(r.perSecond, 2 ** 20);
    assert.equal(S.rateWords(r), '1.0 MiB/s, about 1 min 20 s left');
    // Nothing done yet: no rate.
    assert.equal(S.rate(S.nextSpeed(S.startSpeed(0), 1500, 0), progress(0), 1500), null);
    assert.equal(S.rateWords(null), '');
  });
});

// The page's report against m2lk-batch --json on the same tree, route by
// route: the same lines, byte for byte, in the same order as a run with -j 1.
// The page's side is what its worker sends (plan items and results, by the
// contract), made here from the same files with the m2lk package the worker
// converts with, so that sizes and reasons are the library's own.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {cpSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {describe, test} from 'node:test';
import {archiveOver, companionNames, convertModel, convertSkin} from 'm2lk';
import {withoutName} from '../../npm/support/archive.js';
import {jsonString, reportLines, reportRoute} from '../src/report.js';
import {fixture, nativeTool, scratch, setVersion} from './support.js';

// A tree below dir/in/top with every kind of file a run meets.
function tree(dir) {
  const top = join(dir, 'in', 'top');
  mkdirSync(join(top, 'beasts'), {recursive: true});
  mkdirSync(join(top, 'odd'));
  fixture(join(top, 'beasts', 'wolf.m2'), 16 * 1024, 1, 2);
  fixture(join(top, 'cat.m2'), 8 * 1024, 0, 1);
  fixture(join(top, 'm10.m2'), 4 * 1024, 0, 1);
  fixture(join(top, 'm2.m2'), 4 * 1024, 0, 0);
  for (const [name, version] of [['lk', 264], ['old', 263]]) {
    fixture(join(top, `${name}.m2`), 8 * 1024, 0, 1);
    setVersion(join(top, `${name}.m2`), version);
  }
  writeFileSync(join(top, 'beasts', 'junk.m2'), Buffer.alloc(400, 'x'));
  cpSync(join(top, 'cat00.skin'), join(top, 'beasts', 'lone00.skin'));
  writeFileSync(join(top, 'empty00.skin'), '');
  writeFileSync(join(top, 'beasts', 'wolf0001-00.anim'), 'an animation');
  writeFileSync(join(top, 'beasts', 'wolf.blp'), 'a texture');
  writeFileSync(join(top, 'notes.txt'), 'notes');
  writeFileSync(join(top, 'cat.m2_lk'), 'an older output');
  // Names to escape: a quote, a tab, a control character, DEL, beyond ASCII.
  writeFileSync(join(top, 'odd', 'q"u\tx\x01\x7fé.txt'), 'odd');
  return join(dir, 'in');
}

// A name with a '\', which no archive may hold.
const slashed = 'odd/back\\slash.txt';

function filesBelow(root, dir = '') {
  return readdirSync(join(root, dir), {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? filesBelow(root, join(dir, e.name)) : [join(dir, e.name)],
  );
}

const lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// What the page's worker sends for the files below `root` on `route`: its
// plan's items and their results, as the contract has them.
function pageRun(root, kind) {
  const pack = kind !== 'beside';
  const paths = filesBelow(root).filter((p) => !p.endsWith('_lk')).sort();
  const bytes = (p) => readFileSync(join(root, p));
  const items = [];
  const results = [];
  const add = (path, role, group, result, orphan) => {
    const index = items.length;
    items.push({path, name: path, role, size: statSync(join(root, path)).size, group: group ?? index, ...(orphan ? {orphan} : {})});
    results.push({item: index, ...result});
    return index;
  };
  const taken = new Set();
  for (const path of paths.filter((p) => lower(p).endsWith('.m2'))) {
    const skins = companionNames(path).filter((s) => paths.includes(s));
    const base = lower(path.slice(0, -3));
    const animations = pack ? paths.filter((p) => lower(p).endsWith('.anim') && lower(p).startsWith(base) && /^\d{4}-\d{2}\.anim$/i.test(p.slice(base.length))) : [];
    [...skins, ...animations].forEach((p) => taken.add(p));
    let model;
    let fate;
    try {
      const output = convertModel(new Uint8Array(bytes(path)));
      fate = 'convert';
      model = add(path, 'model', null, {status: 'converted', output: {name: path, size: output.length}});
    } catch (error) {
      fate = error.passedOver ? 'lk' : 'refuse';
      if (fate === 'lk' && pack) model = add(path, 'model', null, {status: 'copied', output: {name: path, size: statSync(join(root, path)).size}});
      else if (fate === 'lk') model = add(path, 'model', null, {status: 'passedOver', reason: error.reason});
      else model = add(path, 'model', null, {status: 'refused', reason: error.reason});
    }
    for (const skin of skins) {
      if (fate === 'convert') {
        add(skin, 'skin', model, {status: 'converted', output: {name: skin, size: convertSkin(new Uint8Array(bytes(skin))).length}});
      } else if (fate === 'lk' && pack) {
        add(skin, 'skin', model, {status: 'copied', output: {name: skin, size: statSync(join(root, skin)).size}});
      } else {
        add(skin, 'skin', model, {status: pack ? 'leftOut' : 'leftAlone', reason: `its model ${path} is not converted`});
      }
    }
    for (const animation of animations) {
      add(animation, 'animation', model, fate === 'refuse' ? {status: 'leftOut', reason: `its model ${path} is refused`} : {status: 'copied', output: {name: animation, size: statSync(join(root, animation)).size}});
    }
  }
  if (!pack) return {items, results}; // beside the inputs, only models and their skins
  for (const path of paths.filter((p) => !lower(p).endsWith('.m2') && !taken.has(p))) {
    const orphan = lower(path).endsWith('.skin');
    if (kind === 'patch' && path.includes('\\')) {
      add(path, 'copy', null, {status: 'refused', reason: "its name holds a '\\', which the archive takes as a folder separator"});
    } else {
      add(path, orphan ? 'skin' : 'copy', null, {status: 'copied', output: {name: path, size: statSync(join(root, path)).size}}, orphan);
    }
  }
  return {items, results};
}

function nativeJson(cwd, ...args) {
  const run = spawnSync(nativeTool('m2lk-batch'), ['--json', '-j', '1', ...args], {cwd, encoding: 'utf8'});
  assert.ok(run.status === 0 || run.status === 1, run.stderr);
  return run.stdout.split('\n').filter(Boolean);
}

describe('the report is m2lk-batch --json of the same run', () => {
  test('a tree beside the inputs (the folder route, a zip of m2lk\'s names)', (t) => {
    const root = tree(scratch(t));
    const {items, results} = pageRun(root, 'beside');
    const native = nativeJson(root, 'top');
    assert.ok(native.length >= 8, native.join('\n'));
    for (const route of [{kind: 'folder'}, {kind: 'zip', names: 'm2lk'}]) {
      assert.deepEqual(reportLines(items, results, {route}), native, JSON.stringify(route));
    }
  });

  test('the tree to pack (a zip of the tree): --into DIR -R', (t) => {
    const dir = scratch(t);
    const root = tree(dir);
    const {items, results} = pageRun(root, 'tree');
    const native = nativeJson(root, '--into', '../out', '-R', 'top');
    // Copies, the orphan skin copied as it is, the lk model copied, the odd name escaped.
    for (const want of ['"status":"copied","reason":"without its model: copied as it is"', '"kind":"file","status":"copied"', '\\t', '\\u0001\\u007f']) {
      assert.ok(native.some((l) => l.includes(want)), want);
    }
    assert.deepEqual(reportLines(items, results, {route: {kind: 'zip', names: 'tree'}, into: '../out'}), native);
    // In a zip, the outputs are its own names.
    assert.equal(JSON.parse(reportLines(items, results, {route: {kind: 'zip', names: 'tree'}})[0]).output, JSON.parse(native[0]).output.slice('../out/'.length));
  });

  test('the patch archive: --mpq FILE -R, its refusals first, its entries in its order, the archive last', (t) => {
    const dir = scratch(t);
    const root = tree(dir);
    writeFileSync(join(root, 'top', slashed), 'a name the archive cannot hold');
    const {items, results} = pageRun(root, 'patch');
    const native = nativeJson(root, '--mpq', '../p.mpq', '-R', 'top');
    assert.match(native[0], /its name holds a '\\\\'/);
    assert.match(native.at(-1), /"kind":"archive","status":"written"/);
    const written = {name: '../p.mpq', bytes: statSync(join(dir, 'p.mpq')).size};
    assert.deepEqual(reportLines(items, results, {route: {kind: 'patch', compress: false}, written}), native);
    // Today's page names the patch route so too.
    assert.equal(reportRoute({kind: 'file', handle: {}, mpq: true}), 'patch');
    // An archive not written: every file of it "not-written", no archive line.
    const cancelled = results.map((r) => (r.status === 'converted' || r.status === 'copied' ? {item: r.item, status: 'cancelled', reason: 'the run was cancelled'} : r));
    const lines = reportLines(items, cancelled, {route: {kind: 'patch'}});
    assert.equal(lines.length, native.length - 1);
    assert.ok(lines.filter((l) => !/"status":"failed"/.test(l)).every((l) => /"status":"not-written",("model":"[^"]+",)?"reason":"the archive was not written","bytes":0\}$/.test(l)));
  });

  test('a patch added to: the older patch\'s entries told as --mpq FILE tells those it carries over', async (t) => {
    const dir = scratch(t);
    const root = tree(dir);
    // An older patch of this tree and of others whose names sort before and
    // after its own; two of its (listfile) lines lost: an entry without a
    // name that this run replaces (of its name's hashes), and one it carries.
    mkdirSync(join(dir, 'older', 'other'), {recursive: true});
    mkdirSync(join(dir, 'older', 'zz'));
    fixture(join(dir, 'older', 'other', 'b.m2'), 4 * 1024, 0, 1);
    writeFileSync(join(dir, 'older', 'zz', 'c.txt'), 'c');
    nativeJson(root, '--mpq', '../p.mpq', '-R', 'top');
    nativeJson(join(dir, 'older'), '--mpq', '../p.mpq', '-R', 'other', 'zz');
    const older = withoutName(withoutName(readFileSync(join(dir, 'p.mpq')), 'top\\cat.m2'), 'other\\b00.skin');
    writeFileSync(join(dir, 'p.mpq'), older);

    const {items, results} = pageRun(root, 'patch');
    const given = results.filter((r) => r.output).map((r) => ({name: items[r.item].name, size: r.output.size}));
    const plan = await archiveOver(given, new Blob([older]));
    plan.close();
    const native = nativeJson(root, '--mpq', '../p.mpq', '-R', 'top');
    for (const want of ['"output":"other\\\\b.m2","kind":"entry","status":"carried-over"', '"output":null,"kind":"entry","status":"replaced","block":', '"output":null,"kind":"entry","status":"carried-over","block":']) {
      assert.ok(native.some((l) => l.includes(want)), want);
    }
    const written = {name: '../p.mpq', bytes: statSync(join(dir, 'p.mpq')).size, older: {name: '../p.mpq', entries: plan.olderEntries}};
    assert.deepEqual(reportLines(items, results, {route: {kind: 'patch'}, written}), native);
  });
});

test('strings are escaped as m2lk-batch escapes them', () => {
  const cases = [
    ['plain/wolf.m2', '"plain/wolf.m2"'],
    ['q"b\\', '"q\\"b\\\\"'],
    ['\n\t\r\b\f', '"\\n\\t\\u000d\\u0008\\u000c"'],
    ['\x00\x1f\x7f', '"\\u0000\\u001f\\u007f"'],
    ['é€😀', '"é€😀"'],
    ['lone \ud800 and \udcff', '"lone \\ud800 and \\udcff"'],
  ];
  for (const [text, want] of cases) assert.equal(jsonString(text), want, JSON.stringify(text));
});

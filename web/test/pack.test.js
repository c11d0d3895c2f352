// The tree to pack, made by the page's worker and by m2lk-batch on the same
// tree: the patch archive byte for byte the one `m2lk-batch --mpq FILE -R`
// writes, and the zip of the tree holding what `--into DIR -R` writes, name
// for name and byte for byte. The worker is driven by its messages alone
// (the page's controls are another test's), in a page served over http so
// that it writes into the private file system's files, as into a picked one.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {cpSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {build} from 'esbuild';
import {filesUnder, fixture, launch, nativeTool, openServed, pickProbe, scratch, webDir} from './support.js';

let browser;
let workerSource;
before(async () => {
  browser = await launch();
  // The worker as build.mjs bundles it into the page.
  const made = await build({
    entryPoints: [join(webDir, 'src', 'worker.js')], bundle: true, write: false, format: 'iife', platform: 'browser',
    define: {'import.meta.url': '"file:///m2lk/"'}, logLevel: 'warning',
  });
  workerSource = made.outputFiles[0].text;
});
after(async () => {
  await browser?.close();
});

// m2lk-batch in `cwd`; a run with a refused model ends with status 1.
function batch(cwd, ...args) {
  const r = spawnSync(nativeTool('m2lk-batch'), ['-j', '2', ...args], {cwd, encoding: 'utf8'});
  assert.ok(r.status === 0 || r.status === 1, r.stderr);
  return r;
}

// A tree dropped as the folder `t`, whose names in the pack start below it
// (Creature and World are folders the client knows): a cata model with two
// skins, an empty one and an animation file; a refused model with a skin and
// an animation file; an lk model with its skin and animation file; a skin
// without its model; a texture; an output beside its input.
function packTree(dir) {
  const top = join(dir, 'in', 't');
  for (const d of ['Creature/wolf', 'Creature/bad', 'World']) mkdirSync(join(top, d), {recursive: true});
  fixture(join(top, 'Creature/wolf/wolf.m2'), 20000, 1, 2, 3000);
  writeFileSync(join(top, 'Creature/wolf/wolf02.skin'), '');
  writeFileSync(join(top, 'Creature/wolf/wolf0000-00.anim'), 'animation of the wolf');
  fixture(join(top, 'Creature/bad/bad.m2'), 9000, 0, 1);
  const bad = readFileSync(join(top, 'Creature/bad/bad.m2'));
  bad.write('XXXX', 0);
  writeFileSync(join(top, 'Creature/bad/bad.m2'), bad);
  writeFileSync(join(top, 'Creature/bad/bad0001-00.ANIM'), 'animation of a refused model');
  fixture(join(top, 'World/lk.m2'), 8000, 0, 1);
  const lk = readFileSync(join(top, 'World/lk.m2'));
  lk.writeUInt32LE(264, 4);
  writeFileSync(join(top, 'World/lk.m2'), lk);
  writeFileSync(join(top, 'World/lk0000-01.anim'), 'animation of an lk model');
  cpSync(join(top, 'Creature/wolf/wolf01.skin'), join(top, 'World/lone00.skin'));
  writeFileSync(join(top, 'World/tex.blp'), Buffer.alloc(70000, 7));
  writeFileSync(join(top, 'World/x.m2_lk'), 'an output');
  return top;
}

// What becomes of each file, by path below the dropped folder's parent.
const want = {
  't/Creature/bad/bad.m2': 'refused', 't/Creature/bad/bad00.skin': 'leftOut', 't/Creature/bad/bad0001-00.ANIM': 'leftOut',
  't/Creature/wolf/wolf.m2': 'converted', 't/Creature/wolf/wolf00.skin': 'converted', 't/Creature/wolf/wolf01.skin': 'converted',
  't/Creature/wolf/wolf02.skin': 'passedOver', 't/Creature/wolf/wolf0000-00.anim': 'copied',
  't/World/lk.m2': 'copied', 't/World/lk00.skin': 'copied', 't/World/lk0000-01.anim': 'copied', 't/World/lone00.skin': 'copied',
  't/World/tex.blp': 'copied',
};

// Runs the worker in the page on the folder `top`: every message it sent
// from the plan on, and the bytes of the files it wrote in the private file
// system, by name. `routes` are {file, route} (the handle of `file` given as
// route.handle).
// route.older, when given, names a file of `opfs` ({name: bytes}), put in
// the private file system first and handed to the worker as its File.
// Without `file`, the run keeps its outputs for downloads, and `download`
// is the message that asks for one ({type: 'mpq', compress?, older?}).
async function runWorker(t, top, routes, opfs = {}) {
  const {page, errors} = await openServed(t, browser, {opfs});
  await pickProbe(page, top);
  const runs = await page.evaluate(async ({source, routes}) => {
    const worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
    const messages = [];
    let wake = null;
    worker.onmessage = (e) => {
      messages.push(e.data);
      wake?.();
    };
    const until = async (type) => {
      for (;;) {
        const found = messages.find((m) => m.type === type || m.type === 'failed');
        if (found) {
          messages.splice(messages.indexOf(found), 1);
          return found;
        }
        await new Promise((resolve) => (wake = resolve));
      }
    };
    const files = [...document.getElementById('probe').files];
    worker.postMessage({type: 'add', entries: files.map((file) => ({path: file.webkitRelativePath, file}))});
    const root = await navigator.storage.getDirectory();
    const runs = [];
    const fileOf = async (name) => (await root.getFileHandle(name)).getFile();
    for (const {file, route, download} of routes) {
      worker.postMessage({type: 'plan'});
      const plan = await until('plan');
      const handle = file ? await root.getFileHandle(file, {create: true}) : null;
      const older = route.older ? {older: await fileOf(route.older)} : {};
      messages.length = 0;
      worker.postMessage({type: 'convert', route: {...route, ...older, ...(handle ? {handle} : {})}});
      const done = await until('done');
      const results = messages.filter((m) => m.type === 'results').flatMap((m) => m.results);
      let blob;
      if (handle) {
        blob = await handle.getFile();
      } else {
        worker.postMessage({...download, ...(download.older ? {older: await fileOf(download.older)} : {}), id: 1});
        blob = (await until(download.type)).blob;
      }
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      runs.push({plan, done, results, written: btoa(text)});
    }
    return runs;
  }, {source: workerSource, routes});
  assert.deepEqual(errors, []);
  return runs.map((r) => ({...r, written: Buffer.from(r.written, 'base64')}));
}

const statuses = (run) => Object.fromEntries(run.results.map((r) => [run.plan.items[r.item].path, r.status]));

describe('the tree to pack is the one m2lk-batch packs', () => {
  test('the patch archive is --mpq FILE -R\'s byte for byte, and the zip of the tree holds what --into DIR -R writes', async (t) => {
    const dir = scratch(t);
    const top = packTree(dir);
    batch(top, '--mpq', join(dir, 'native.MPQ'), '-R', 'Creature', 'World');
    batch(top, '--into', join(dir, 'tree'), '-R', 'Creature', 'World');
    const [patch, zip] = await runWorker(t, top, [
      {file: 'patch-Z.MPQ', route: {kind: 'patch'}},
      {file: 'tree.zip', route: {kind: 'zip', names: 'tree'}},
    ]);
    assert.equal(patch.plan.root, 't/');
    assert.equal(patch.plan.knownRoot, true);
    const roles = Object.fromEntries(patch.plan.items.map((i) => [i.name, [i.role, Boolean(i.orphan)]]));
    assert.deepEqual(roles['Creature/wolf/wolf0000-00.anim'], ['animation', false]);
    assert.deepEqual(roles['World/lone00.skin'], ['skin', true]);
    assert.deepEqual(roles['World/tex.blp'], ['copy', false]);
    assert.equal(roles['World/x.m2_lk'], undefined, 'an output beside its input is no input');
    for (const [run, name] of [[patch, 'patch-Z.MPQ'], [zip, 'tree.zip']]) {
      assert.deepEqual(run.done, {type: 'done', cancelled: false, written: {name, bytes: run.written.length, entries: 9, carried: 0}});
      assert.deepEqual(statuses(run), want);
    }
    assert.ok(patch.written.equals(readFileSync(join(dir, 'native.MPQ'))), 'the patch archive is the native one, byte for byte');

    const zipPath = join(dir, 'tree.zip');
    writeFileSync(zipPath, zip.written);
    const unzipped = join(dir, 'unzipped');
    const u = spawnSync('unzip', ['-q', zipPath, '-d', unzipped], {encoding: 'utf8'});
    assert.equal(u.status, 0, u.stderr);
    const expected = filesUnder(join(dir, 'tree'));
    const got = filesUnder(unzipped);
    assert.deepEqual([...got.keys()].sort(), [...expected.keys()].sort());
    for (const [name, bytes] of expected) assert.ok(got.get(name).equals(bytes), `${name}: the --into tree's bytes`);
  });
});

test('a compressed patch, and one added to an older patch, saved and as downloads, are m2lk-batch --mpq\'s byte for byte', async (t) => {
  const dir = scratch(t);
  const top = packTree(dir);
  // The older patch: another tree's, compressed, with a file the new tree
  // replaces (in another case) and one it does not have.
  const old = join(dir, 'old', 't');
  mkdirSync(join(old, 'World'), {recursive: true});
  writeFileSync(join(old, 'World/TEX.blp'), Buffer.alloc(50000, 3));
  writeFileSync(join(old, 'World/old.txt'), 'kept from the older patch '.repeat(400));
  batch(old, '--mpq', join(dir, 'older.MPQ'), '--compress', '-R', 'World');
  const older = readFileSync(join(dir, 'older.MPQ'));
  const cases = [
    {name: 'compressed', args: ['--compress'], route: {kind: 'patch', compress: true}},
    {name: 'over the older', args: [], route: {kind: 'patch', older: 'older.MPQ'}, older: true},
    {name: 'compressed, over the older', args: ['--compress'], route: {kind: 'patch', compress: true, older: 'older.MPQ'}, older: true},
  ];
  // The native archives, and what each run's report says of the entries it carried.
  const carried = [];
  const expected = cases.map((c, i) => {
    const file = join(dir, `native${i}.MPQ`);
    if (c.older) writeFileSync(file, older);
    const told = batch(top, '--json', '--mpq', file, ...c.args, '-R', 'Creature', 'World').stdout;
    carried[i] = told.split('\n').filter((l) => l.includes('"status":"carried-over"')).map((l) => JSON.parse(l)).map((e) => ({name: e.output, bytes: e.bytes}));
    return readFileSync(file);
  });
  const saved = cases.map((c, i) => ({file: `page${i}.MPQ`, route: c.route}));
  // And the same archives offered as downloads, of the outputs kept.
  const downloads = cases.map((c) => ({
    route: {kind: 'patch', limit: 2 ** 30},
    download: {type: 'mpq', compress: Boolean(c.route.compress), ...(c.route.older ? {older: c.route.older} : {})},
  }));
  const runs = await runWorker(t, top, [...saved, ...downloads], {'older.MPQ': older});
  cases.forEach((c, i) => {
    const kept = runs[cases.length + i];
    assert.deepEqual(statuses(kept), want, `${c.name}, for downloads`);
    assert.ok(kept.written.equals(expected[i]), `${c.name}, as a download: the native archive, byte for byte`);
    // The older patch's old.txt is carried over; its TEX.blp is the new tex.blp's.
    const written = {name: `page${i}.MPQ`, bytes: expected[i].length, entries: c.older ? 10 : 9, carried: c.older ? 1 : 0};
    // And the entry carried, for the report, as the command tells it.
    if (c.older) written.older = {name: 'older.MPQ', entries: carried[i]};
    assert.equal(carried[i].length, c.older ? 1 : 0);
    assert.deepEqual(runs[i].done, {type: 'done', cancelled: false, written}, c.name);
    assert.deepEqual(statuses(runs[i]), want, c.name);
    assert.ok(runs[i].written.equals(expected[i]), `${c.name}: the native archive, byte for byte`);
  });
  assert.ok(!expected[0].equals(expected[1]) && !expected[1].equals(expected[2]), 'the cases give archives of their own');
});

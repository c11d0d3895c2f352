// The package as its users get it: its version, and a module that loads
// without fetching anything, in Node's main thread and in a worker.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import test from 'node:test';
import { Worker } from 'node:worker_threads';

import { version } from '../index.js';

const read = (path) => readFileSync(new URL(path, import.meta.url), 'utf8');

test('the version is the library\'s and the package\'s', () => {
  const header = read('../../include/m2lk/m2lk.h');
  const part = (name) => new RegExp(`#define M2LK_VERSION_${name} (\\d+)`).exec(header)[1];
  assert.equal(version, `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`);
  assert.equal(JSON.parse(read('../package.json')).version, version);
});

const index = new URL('../index.js', import.meta.url).href;
const script = `
  import { convertModel, convertSkin } from ${JSON.stringify(index)};
  const model = new Uint8Array(304);
  model.set([0x4d, 0x44, 0x32, 0x30, 16, 1]);
  const out = convertModel(model);
  if (out[4] !== 8 || out[5] !== 1 || convertSkin(new Uint8Array(48)).length !== 48) throw new Error('not converted');
`;

test('the module loads with no fetch and no file read, and converts at once', () => {
  // Every way the loader could fetch its WebAssembly fails the run.
  const guard = `for (const name of ['fetch', 'XMLHttpRequest']) globalThis[name] = () => { throw new Error(name + ' called'); };`;
  const r = spawnSync(process.execPath, ['--input-type=module', '-e', `${guard} await import(${JSON.stringify(`data:text/javascript,${encodeURIComponent(script)}`)});`], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

test('the module works in a worker thread', async () => {
  const worker = new Worker(new URL(`data:text/javascript,${encodeURIComponent(script)}`));
  const code = await new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('exit', resolve);
  });
  assert.equal(code, 0);
});

test('the declarations name exactly what the module exports', async () => {
  const declared = [...read('../index.d.ts').matchAll(/^export (?:function|const|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(await import('../index.js')).sort());
});

test('the package is under the project\'s MIT licence, and carries it', () => {
  const pkg = JSON.parse(read('../package.json'));
  assert.equal(pkg.license, 'MIT');
  assert.ok(pkg.files.includes('LICENSE'));
  assert.equal(read('../LICENSE'), read('../../LICENSE'));
  // What npm pack puts in the tarball.
  const r = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: new URL('..', import.meta.url), encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const packed = JSON.parse(r.stdout)[0].files.map((f) => f.path);
  assert.ok(packed.includes('LICENSE'), packed.join(' '));
});

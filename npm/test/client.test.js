// openClient: a game client's Data folder given as Blobs (or Files) read as
// one chain, of which only the slices the module asks for are read; every
// name's bytes, the names a path takes and what a model needs are the
// native library's (m2lk-client-tool) for the same folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import test from 'node:test';

import { M2lkError, makeArchive, openClient } from '../index.js';
import { countingBlob, kExists, pattern, withFlags } from '../support/archive.js';
import { put16, put32 } from '../support/fixture.js';
import { nativeProgram, scratchDir } from '../support/native.js';

const encoder = new TextEncoder();
const kDeletion = 0x02000000;

// A model that names what it needs: skin profiles, sequences [id, sub-id,
// flags] and textures [type, file name].
function modelNaming(profiles, sequences, textures) {
  const size = 0x140 + 64 * sequences.length + 16 * textures.length + textures.reduce((n, [, name]) => n + name.length + 1, 0);
  const m = new Uint8Array(size);
  put32(m, 0, 0x3032444d);
  put32(m, 4, 272);
  put32(m, 0x1c, sequences.length);
  put32(m, 0x20, 0x140);
  sequences.forEach(([id, sub, flags], i) => {
    put16(m, 0x140 + 64 * i, id);
    put16(m, 0x142 + 64 * i, sub);
    put32(m, 0x14c + 64 * i, flags);
  });
  put32(m, 0x44, profiles);
  const table = 0x140 + 64 * sequences.length;
  put32(m, 0x50, textures.length);
  put32(m, 0x54, table);
  let at = table + 16 * textures.length;
  textures.forEach(([type, name], i) => {
    put32(m, table + 16 * i, type);
    if (!name) return;
    put32(m, table + 16 * i + 8, name.length + 1);
    put32(m, table + 16 * i + 12, at);
    m.set(encoder.encode(name), at);
    at += name.length + 1;
  });
  return m;
}

// An incremental patch entry's stored bytes: its header (its length, its
// flags, the patch's size and MD5), then a COPY patch from `before` to
// `after` (PTCH, MD5_ with the MD5s of both, XFRM COPY with the new file).
const md5 = (b) => new Uint8Array(createHash('md5').update(b).digest());
function copyPatchEntry(before, after) {
  const patch = new Uint8Array(0x44 + after.length);
  const tag = (at, t) => patch.set(encoder.encode(t), at);
  tag(0, 'PTCH');
  put32(patch, 4, patch.length);
  put32(patch, 8, before.length);
  put32(patch, 12, after.length);
  tag(0x10, 'MD5_');
  put32(patch, 0x14, 0x28);
  patch.set(md5(before), 0x18);
  patch.set(md5(after), 0x28);
  tag(0x38, 'XFRM');
  put32(patch, 0x3c, 12 + after.length);
  tag(0x40, 'COPY');
  patch.set(after, 0x44);
  const entry = new Uint8Array(28 + patch.length);
  put32(entry, 0, 28);
  put32(entry, 4, 0x80000000);
  put32(entry, 8, patch.length);
  entry.set(md5(patch), 12);
  entry.set(patch, 28);
  return { entry, size: patch.length };
}
const kPatch = 0x00100000;
const patchedV1 = pattern(3000, 11), patchedV2 = pattern(2500, 12);
const patchEntry = copyPatchEntry(patchedV1, patchedV2);

const model = modelNaming(2, [[4, 0, 0], [5, 1, 0], [6, 0, 0x20]], [[0, 'Creature\\Wolf\\Wolf.blp'], [1, ''], [0, 'Creature\\Wolf\\Gone.blp']]);
const big = encoder.encode(Array.from({ length: 4000 }, (_, i) => `line ${i % 89} of a text that compresses\n`).join(''));
const file = (name, content) => ({ name, bytes: typeof content === 'string' ? encoder.encode(content) : content });
function archive(files, options) {
  return makeArchive(files, options);
}

// A client of build 15595 in enUS, by path below Data: base archives (one
// compressed, one with a deletion marker), base updates, the locale's
// archive and update, and a file that is no archive.
function clientArchives() {
  return {
    'art.MPQ': archive([
      file('patched.bin', patchedV1), file('a.txt', "art's a"), file('b.txt', "art's b"), file('gone.txt', "art's gone"), file('big.txt', big),
      file('Creature\\Wolf\\Wolf.m2', model), file('Creature\\Wolf\\WOLF00.skin', 'SKIN0'),
      file('Creature\\Wolf\\Wolf0004-00.anim', 'anim 4'), file('Creature\\Wolf\\Wolf0007-00.anim', 'anim 7'),
      file('Creature\\Wolf\\Wolf.blp', 'BLP2'),
    ], { compress: true }),
    // A large file that the opening and the other reads never touch.
    'expansion2.MPQ': archive([file('noise.bin', pattern(1 << 20, 7))]),
    'expansion1.MPQ': withFlags(archive([file('A.TXT', "expansion1's a"), file('gone.txt', 'marker')]), 'gone.txt', kExists | kDeletion),
    'wow-update-base-15354.MPQ': withFlags(archive([file('c.txt', "15354's c"), file('patched.bin', patchEntry.entry)]), 'patched.bin', kExists | kPatch, patchEntry.size),
    'wow-update-base-15211.MPQ': archive([file('c.txt', "15211's c"), file('d.txt', "15211's d")]),
    'enUS/locale-enUS.MPQ': archive([file('b.txt', "enUS's b"), file('d.txt', "enUS's d")]),
    'enUS/wow-update-enUS-15211.MPQ': archive([file('e.txt', "enUS 15211's e")]),
    'readme.txt': encoder.encode('not an archive'),
  };
}

// The native library's reading of the Data folder of `archives` (or the
// folder `archives` names): its archives, and each name's bytes (or
// reason), or with -n MODEL, what the model needs.
function nativeRead(t, archives, args = []) {
  let data = archives;
  if (typeof archives !== 'string') {
    data = join(scratchDir(t), 'Data');
    for (const [name, bytes] of Object.entries(archives)) {
      mkdirSync(dirname(join(data, name)), { recursive: true });
      writeFileSync(join(data, name), bytes);
    }
  }
  const r = spawnSync(nativeProgram('m2lk-client-tool'), [...args, data], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n').filter(Boolean);
  const chain = lines.filter((l) => l.startsWith('archive ')).map((l) => l.slice(8).slice(data.length + 1).replaceAll('\\', '/'));
  const rest = lines.filter((l) => !l.startsWith('archive '));
  return { data, chain, rest };
}
const fromHex = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));

// The archives as { name, blob } pairs, each Blob counting the bytes read
// from it in `read`, which they share.
function blobs(archives, prefix = '') {
  const read = { rounds: 0, calls: 0, bytes: 0 };
  const files = Object.entries(archives).map(([name, bytes]) => ({ name: prefix + name, blob: countingBlob(bytes, read).blob }));
  return { files, read };
}

test('every name of the chain has the native library\'s bytes, or its reason', async (t) => {
  const archives = clientArchives();
  const native = nativeRead(t, archives);
  const client = await openClient(blobs(archives).files);
  t.after(() => client.close());
  assert.equal(client.locale, 'enUS');
  assert.deepEqual(client.archives.map((a) => a.name), native.chain);
  assert.deepEqual(client.archives.at(-1), { name: 'enUS/wow-update-enUS-15211.MPQ', locale: true, build: 15211, prefix: '' });
  const names = native.rest.map((l) => new TextDecoder().decode(fromHex(l.split(' ')[0])));
  assert.deepEqual(client.names, names);
  assert.ok(names.includes('A.TXT') && names.includes('big.txt'));
  let read = 0, refused = 0;
  for (const line of native.rest) {
    const [hexName, content, ...reason] = line.split(' ');
    const name = new TextDecoder().decode(fromHex(hexName));
    if (content === '-') {
      await assert.rejects(client.read(name), (e) => e instanceof M2lkError && e.reason === reason.join(' '), name);
      refused++;
    } else {
      assert.deepEqual(await client.read(name), fromHex(content), name);
      read++;
    }
  }
  // The deleted name is the one refused; the rest are read.
  assert.equal(refused, 1);
  assert.equal(read, names.length - 1);
  assert.equal(new TextDecoder().decode(await client.read('a.txt')), "expansion1's a");
  assert.deepEqual(await client.read('BIG.TXT'), big);
  // art's copy, patched by the base update 15354.
  assert.deepEqual(await client.read('patched.bin'), patchedV2);
  await assert.rejects(client.read('gone.txt'), (e) => e.deleted === true && e.reason === "deleted in the client's archives" && e.archive === 'expansion1.MPQ');
  await assert.rejects(client.read('nowhere.txt'), (e) => e.deleted === false && e.reason === "no such file in the client's archives");
});

test('the names a path takes, and what a model needs, are the native library\'s', async (t) => {
  const archives = clientArchives();
  const client = await openClient(blobs(archives).files);
  t.after(() => client.close());
  for (const path of ['creature\\wolf', 'CREATURE/*/*.skin', '?.txt', 'creature\\wolf\\wolf.m', 'nothing']) {
    const native = nativeRead(t, archives, ['-m', path]);
    const names = native.rest.map((l) => new TextDecoder().decode(fromHex(l.split(' ')[0])));
    assert.deepEqual(client.match(path), names, path);
  }
  assert.deepEqual(client.match('CREATURE/*/*.skin'), ['Creature\\Wolf\\WOLF00.skin']);

  const native = nativeRead(t, archives, ['-n', 'creature\\wolf\\wolf.m2']);
  const want = { skins: [], animations: [], textures: [], missing: [] };
  const lists = { skin: 'skins', animation: 'animations', texture: 'textures', missing: 'missing' };
  for (const line of native.rest) {
    const at = line.indexOf(' ');
    want[lists[line.slice(0, at)]].push(line.slice(at + 1));
  }
  const needs = await client.needs('creature\\wolf\\wolf.m2');
  assert.deepEqual(needs, want);
  assert.deepEqual(needs.skins, ['Creature\\Wolf\\WOLF00.skin']);
  assert.deepEqual(needs.textures, ['Creature\\Wolf\\Wolf.blp']);
  assert.equal(needs.missing.length, 3);
  await assert.rejects(client.needs('a.txt'), M2lkError);
  await assert.rejects(client.needs('nowhere.m2'), (e) => e.deleted === false);
});

test('only slices are read: a file of one archive reads a part of it', async (t) => {
  const archives = clientArchives();
  const total = Object.values(archives).reduce((n, a) => n + a.length, 0);
  const { files, read } = blobs(archives);
  const client = await openClient(files);
  t.after(() => client.close());
  const opened = read.bytes;
  // The header, tables and (listfile) of each archive, never the megabyte of noise.bin.
  assert.ok(opened < 64 << 10, `${opened} bytes read to open ${total}`);
  await client.read('e.txt');
  assert.ok(read.bytes - opened <= 64, `${read.bytes - opened} bytes read for a 14-byte file`);
});

test('paths below a folder named Data are taken, Files by their relative path', async (t) => {
  const archives = clientArchives();
  const { files } = blobs(archives, 'World of Warcraft/data/');
  files.push({ name: 'World of Warcraft/Wow.exe', blob: new Blob(['MZ']) });
  const client = await openClient(files);
  t.after(() => client.close());
  assert.equal(client.archives[0].name, 'art.MPQ');
  assert.equal(new TextDecoder().decode(await client.read('b.txt')), "enUS's b");
  if (typeof File === 'function') {
    const asFiles = Object.entries(archives).map(([name, bytes]) => {
      const f = new File([bytes], name.split('/').at(-1));
      Object.defineProperty(f, 'webkitRelativePath', { value: `Game/Data/${name}` });
      return f;
    });
    const c = await openClient(asFiles);
    t.after(() => c.close());
    assert.deepEqual(c.names, client.names);
  }
});

test('several clients are open at once, and a closed one reads no more', async (t) => {
  const archives = clientArchives();
  const deDE = {
    'art.MPQ': archives['art.MPQ'],
    'enUS/locale-enUS.MPQ': archive([file('x.txt', 'en')]),
    'deDE/locale-deDE.MPQ': archive([file('x.txt', 'de')]),
  };
  const [one, two, three] = await Promise.all([
    openClient(blobs(archives).files),
    openClient(blobs(deDE).files, { locale: 'deDE' }),
    openClient(blobs(deDE).files, { locale: 'enUS' }),
  ]);
  const reads = await Promise.all([one.read('c.txt'), two.read('x.txt'), three.read('x.txt'), one.read('big.txt')]);
  assert.deepEqual(reads.slice(0, 3).map((b) => new TextDecoder().decode(b)), ["15354's c", 'de', 'en']);
  assert.deepEqual(reads[3], big);
  // A read under way when its client closes ends with the close.
  const underWay = two.read('x.txt');
  two.close();
  two.close();
  await assert.rejects(underWay, /closed/);
  await assert.rejects(two.read('x.txt'), /closed/);
  assert.throws(() => two.match('x.txt'), /closed/);
  // The others are untouched.
  assert.equal(new TextDecoder().decode(await three.read('x.txt')), 'en');
  one.close();
  three.close();
});

test('what is no chain is refused in words', async () => {
  const archives = clientArchives();
  const twoLocales = {
    'art.MPQ': archives['art.MPQ'],
    'enUS/locale-enUS.MPQ': archives['enUS/locale-enUS.MPQ'],
    'deDE/locale-deDE.MPQ': archives['enUS/locale-enUS.MPQ'],
  };
  const damaged = { 'art.MPQ': archives['art.MPQ'], 'expansion1.MPQ': encoder.encode('MPQ\x1a damaged') };
  for (const [files, options, archiveName] of [
    [{ 'readme.txt': encoder.encode('no archive') }, undefined, undefined],
    [twoLocales, undefined, undefined],
    [twoLocales, { locale: 'frFR' }, undefined],
    [damaged, undefined, 'expansion1.MPQ'],
  ])
    await assert.rejects(openClient(blobs(files).files, options), (e) => e instanceof M2lkError && e.reason.length > 0 && e.archive === archiveName);
  await assert.rejects(openClient('art.MPQ'), TypeError);
  await assert.rejects(openClient([{ name: 'art.MPQ', blob: archives['art.MPQ'] }]), TypeError);
  await assert.rejects(openClient(blobs(archives).files, { locale: 5 }), TypeError);
});

// A client's folder as the test support's builder makes it for the
// benchmarks (m2lk-client-fixture): twelve archives of the chain, names laid
// over one another in other cases, creatures whose models and skins the
// updates patch (BSD0 and COPY), packed with zlib and bzip2.
test('a built client folder reads the same on both faces, patches and all', async (t) => {
  const data = join(scratchDir(t), 'Data');
  const made = spawnSync(nativeProgram('m2lk-client-fixture'), [data, '--names', '1500', '--models', '4'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const archives = {};
  const walk = (dir, below) => {
    for (const e of readdirSync(join(data, dir), { withFileTypes: true })) {
      const name = below + e.name;
      if (e.isDirectory()) walk(join(dir, e.name), `${name}/`);
      else archives[name] = new Uint8Array(readFileSync(join(data, name)));
    }
  };
  walk('', '');
  const native = nativeRead(t, data);
  const client = await openClient(blobs(archives).files);
  t.after(() => client.close());
  assert.deepEqual(client.archives.map((a) => a.name), native.chain);
  assert.equal(client.archives.length, 12);
  const names = native.rest.map((l) => new TextDecoder().decode(fromHex(l.split(' ')[0])));
  assert.deepEqual(client.names, names);
  for (const line of native.rest) {
    const [hexName, content, ...reason] = line.split(' ');
    const name = new TextDecoder().decode(fromHex(hexName));
    if (content === '-') await assert.rejects(client.read(name), (e) => e.reason === reason.join(' '), name);
    else assert.deepEqual(await client.read(name), fromHex(content), name);
  }
  const models = client.match('creature\\*\\*.m2');
  assert.equal(models.length, 4);
  let named = 0;
  for (const model of models) {
    const r = spawnSync(nativeProgram('m2lk-client-tool'), ['-n', model, data], { encoding: 'utf8' });
    if (r.status !== 0) {
      // A model the native library cannot read is refused in its words.
      const reason = r.stderr.trim().slice(`m2lk-client-tool: ${model}: `.length);
      await assert.rejects(client.needs(model), (e) => e instanceof M2lkError && e.reason === reason, model);
      continue;
    }
    const want = { skins: [], animations: [], textures: [], missing: [] };
    const lists = { skin: 'skins', animation: 'animations', texture: 'textures', missing: 'missing' };
    for (const line of r.stdout.split('\n').filter((l) => l && !l.startsWith('archive '))) {
      const at = line.indexOf(' ');
      want[lists[line.slice(0, at)]].push(line.slice(at + 1));
    }
    assert.deepEqual(await client.needs(model), want, model);
    named += want.skins.length > 0 ? 1 : 0;
  }
  assert.ok(named > 0, 'no model of the folder was read');
});

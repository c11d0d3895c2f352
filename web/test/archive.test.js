// The page's zips, read back by Debian's unzip and Python's zipfile: names
// beyond ASCII, entries marked as plain Unix files, more entries than 16 bits
// count, and offsets past 4 GiB.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {closeSync, openSync, readFileSync, readdirSync, writeFileSync, writeSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';
import {blobSink, crc32, fileSink, zipSize, zipWriter, zipName, zipNameLength} from '../src/archive.js';
import {scratch} from './support.js';

const unzip = (...args) => spawnSync('unzip', args, {encoding: 'utf8', maxBuffer: 64 * 2 ** 20});

async function zipOf(entries) {
  const writer = zipWriter(blobSink('application/zip'));
  for (const {name, bytes} of entries) await writer.add(name, bytes, bytes.length, crc32(bytes));
  return Buffer.from(await (await writer.finish()).arrayBuffer());
}

test('CRC-32 as zip readers check it', () => {
  const cases = [['', 0], ['a', 0xe8b7be43], ['123456789', 0xcbf43926], ['The quick brown fox jumps over the lazy dog', 0x414fa339]];
  for (const [text, crc] of cases) assert.equal(crc32(new TextEncoder().encode(text)), crc, text);
  // In pieces, the same as whole.
  const bytes = Uint8Array.from({length: 1000}, (_, i) => (i * 7919) & 0xff);
  assert.equal(crc32(bytes.subarray(333), crc32(bytes.subarray(0, 333))), crc32(bytes));
});

test('the length of a name in the zip, counted without its bytes, is theirs', () => {
  const names = ['', 'wolf.m2_lk', 'dïr 狼/ëlf.m2_lk', '\u007f\u0080\u07ff\u0800\uffff', 'a\u{1F600}b\u{10FFFF}', 'lone \uD800 high', 'lone \uDC00 low', 'end \uD83D'];
  for (const name of names) assert.equal(zipNameLength(name), zipName(name).length, JSON.stringify(name));
});

test('names beyond ASCII extract as themselves with Debian\'s unzip, as plain files of mode 0644', async (t) => {
  const dir = scratch(t);
  const entries = [
    {name: 'dïr 狼/ëlf.m2_lk', bytes: Buffer.from('elf')},
    {name: 'dïr 狼/ëlf00.skin_lk', bytes: Buffer.from('skin')},
    {name: 'plain/wolf.m2_lk', bytes: Buffer.alloc(70000, 7)},
  ];
  const zip = await zipOf(entries);
  assert.equal(zip.length, zipSize(entries.map((e) => ({nameBytes: zipName(e.name).length, size: e.bytes.length}))));
  writeFileSync(join(dir, 'a.zip'), zip);
  const out = join(dir, 'out');
  const got = unzip('-q', join(dir, 'a.zip'), '-d', out);
  assert.equal(got.status, 0, got.stderr);
  assert.deepEqual(readdirSync(out).sort(), ['dïr 狼', 'plain']);
  for (const e of entries) assert.ok(readFileSync(join(out, e.name)).equals(e.bytes), e.name);
  // zipinfo: made on Unix (3), version 2.0, mode -rw-r--r--, stored.
  const info = spawnSync('unzip', ['-Z', '-l', join(dir, 'a.zip')], {encoding: 'utf8'}).stdout;
  const lines = info.split('\n').filter((l) => l.startsWith('-'));
  assert.equal(lines.length, 3, info);
  for (const l of lines) assert.match(l, /^-rw-r--r-- +2\.0 unx .* stor /, l);
});

test('more entries than 16 bits count: a ZIP64 end record, and every entry listed', async (t) => {
  const dir = scratch(t);
  const byte = Buffer.from([1]);
  for (const count of [0xfffe, 0xffff, 70000]) {
    const zip = await zipOf(Array.from({length: count}, (_, i) => ({name: `d/${i}.skin_lk`, bytes: byte})));
    const path = join(dir, `${count}.zip`);
    writeFileSync(path, zip);
    const listed = unzip('-l', path);
    assert.equal(listed.status, 0, listed.stderr);
    assert.match(listed.stdout, new RegExp(`\\n +${count} +${count} files\\n`));
    assert.equal(zip.includes(Buffer.from([0x50, 0x4b, 0x06, 0x06])), count > 0xfffe, `${count}: a ZIP64 end record`);
  }
});

test('entries past 4 GiB: ZIP64 offsets that Python\'s zipfile and unzip follow', async (t) => {
  const dir = scratch(t);
  const path = join(dir, 'big.zip');
  // A sink into a sparse file: an entry of zeros is a hole, not written.
  const fd = openSync(path, 'w');
  let at = 0;
  const sink = {
    async write(data) {
      if (data.zeros) at += data.zeros;
      else at += writeSync(fd, data, 0, data.length, at);
    },
    async close() {
      closeSync(fd);
    },
    async abort() {},
  };
  const chunk = 1536 * 2 ** 20;
  const zeroCrc = crc32(new Uint8Array(chunk));
  const writer = zipWriter(sink);
  const names = ['a.skin_lk', 'b.skin_lk', 'c.skin_lk', 'last.m2_lk'];
  for (const name of names.slice(0, 3)) await writer.add(name, {zeros: chunk}, chunk, zeroCrc);
  const last = Buffer.from('the entry past 4 GiB');
  await writer.add('last.m2_lk', last, last.length, crc32(last));
  await writer.finish();
  assert.ok(at > 2 ** 32);
  const listed = unzip('-l', path);
  assert.equal(listed.status, 0, listed.stderr);
  for (const name of names) assert.match(listed.stdout, new RegExp(` ${name.replace('.', '\\.')}\\n`));
  const extracted = unzip('-p', path, 'last.m2_lk');
  assert.equal(extracted.status, 0, extracted.stderr);
  assert.equal(extracted.stdout, last.toString());
  const py = spawnSync('python3', ['-c', `
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.getinfo('last.m2_lk')
print(i.header_offset > 2**32, z.read('last.m2_lk').decode(), [x.file_size for x in z.infolist()])
`, path], {encoding: 'utf8'});
  assert.equal(py.status, 0, py.stderr);
  assert.equal(py.stdout.trim(), `True the entry past 4 GiB [${chunk}, ${chunk}, ${chunk}, ${last.length}]`);
});

test('a file sink holds little: small writes go out by the MiB, a large one in pieces of 16 MiB, all in order', async () => {
  const calls = [];
  const writable = {
    async write(data) {
      calls.push(Buffer.from(data));
    },
    async close() {
      calls.push('closed');
    },
    async abort() {},
  };
  const sink = fileSink(writable);
  const small = Array.from({length: 3000}, (_, i) => Buffer.alloc(1000, i & 0xff));
  for (const b of small) await sink.write(new Uint8Array(b));
  // Before the large write, the small ones have gone out but for less than a MiB.
  const sent = calls.reduce((sum, c) => sum + c.length, 0);
  assert.ok(sent >= 3000 * 1000 - 2 ** 20 && calls.length >= 2, `${sent} bytes in ${calls.length} writes`);
  const large = Uint8Array.from({length: 40 * 2 ** 20}, (_, i) => (i * 31) & 0xff);
  await sink.write(large);
  await sink.close();
  assert.equal(calls.at(-1), 'closed');
  const written = calls.slice(0, -1);
  assert.ok(written.every((c) => c.length <= 16 * 2 ** 20), 'no write past 16 MiB');
  assert.ok(Buffer.concat(written).equals(Buffer.concat([...small, large])), 'every byte in order');
});

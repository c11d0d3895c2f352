// The native archive writer (the m2lk library's writeArchive and
// planArchive, through m2lk-archive-tool) for the package's archive tests,
// file contents for them, older archives given another writer's block
// flags, a sink that gathers a stream of an archive, and a Blob that counts
// what is read of it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { nativeProgram, scratchDir } from './native.js';

// `size` bytes of an xorshift32 pattern from `seed`.
export function pattern(size, seed) {
  const b = new Uint8Array(size);
  let x = seed * 2654435761 >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    b[i] = x & 0xff;
  }
  return b;
}

// Writes each file of `files` ([name, bytes, source]; bytes a Uint8Array, or
// a number for a sparse file of that size) below a scratch folder and runs
// m2lk-archive-tool on them with `flags`; returns its exit status, output
// and messages.
function runTool(t, files, flags) {
  const dir = scratchDir(t);
  const args = [...flags, join(dir, 'patch.MPQ')];
  files.forEach(([name, bytes, source = 'copy'], i) => {
    const path = join(dir, 'tree', String(i), 'file');
    mkdirSync(dirname(path), { recursive: true });
    if (typeof bytes === 'number') {
      const fd = openSync(path, 'w');
      ftruncateSync(fd, bytes);
      closeSync(fd);
    } else {
      writeFileSync(path, bytes);
    }
    args.push(source, name, path);
  });
  const r = spawnSync(nativeProgram('m2lk-archive-tool'), args, { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return { dir, status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Has the native writer make the archive of `files`, with `compress` (-z)
// and over the older archive of the bytes `older` (-o; the file it is
// written to is `olderPath`); returns its exit status, its messages and the
// archive's bytes.
export function nativeArchive(t, files, threads = 4, { compress = false, older } = {}) {
  const flags = ['-j', String(threads)];
  if (compress) flags.push('-z');
  let olderPath;
  if (older !== undefined) {
    const dir = scratchDir(t);
    olderPath = join(dir, 'older.MPQ');
    writeFileSync(olderPath, older);
    flags.push('-o', olderPath);
  }
  const r = runTool(t, files, flags);
  let archive;
  try {
    archive = new Uint8Array(readFileSync(join(r.dir, 'patch.MPQ')));
  } catch {}
  return { status: r.status, stderr: r.stderr, archive, olderPath };
}

// `size` bytes of text that compresses: lines of a few words, from `seed`.
export function text(size, seed) {
  const words = ['bear', 'wolf', 'Creature', 'skin', 'anim', 'texture', '0001', 'World\\'];
  const b = new Uint8Array(size);
  const p = pattern(size, seed);
  for (let i = 0, w = 0, k = 0; i < size; i++) {
    const word = words[(p[w] ?? 0) % words.length];
    if (k === word.length) {
      b[i] = p[w] % 5 === 0 ? 10 : 32;
      w++;
      k = 0;
    } else {
      b[i] = word.charCodeAt(k++);
    }
  }
  return b;
}

// Has the native writer plan the archive of `files` without writing it;
// returns its exit status, for each file accepted (in the order given) its
// { offset, bytes, name }, and the reasons of its refusals: `archive` for
// the archive as a whole, `files` by index.
export function nativePlan(t, files) {
  const r = runTool(t, files, ['-n']);
  const entries = r.stdout.split('\n').filter(Boolean).map((line) => {
    const m = /^(\d+) (\d+) (.*)$/.exec(line);
    if (!m) throw new Error(`m2lk-archive-tool -n: a line not of the form "OFFSET BYTES NAME": ${line}`);
    return { offset: Number(m[1]), bytes: Number(m[2]), name: m[3] };
  });
  const refused = { files: new Map() };
  for (const line of r.stderr.split('\n').filter(Boolean)) {
    const file = /\/tree\/(\d+)\/file: (.*)$/.exec(line);
    if (file) refused.files.set(Number(file[1]), file[2]);
    else if (line.includes('/patch.MPQ: ')) refused.archive = line.slice(line.indexOf('/patch.MPQ: ') + 12);
    else throw new Error(`m2lk-archive-tool -n: an unexpected message: ${line}`);
  }
  return { status: r.status, entries, refused };
}

// A copy of `archive` (a stored one, whose (listfile) is as it is) with the
// line of `name` in its (listfile) overwritten: that entry has no name, and
// is carried by its hash table entry.
export function withoutName(archive, name) {
  const line = new TextEncoder().encode(`${name}\r\n`);
  const at = archive.findIndex((_, i) => line.every((b, k) => archive[i + k] === b));
  if (at <= 0) throw new Error(`no (listfile) line ${name} in the archive`);
  const lost = archive.slice();
  lost.fill(0x71, at, at + line.length - 2);
  return lost;
}

// The MPQ format's crypt table and name hash, for giving an entry of an
// archive made here the block flags of another writer's encrypted one.
const crypt = (() => {
  const table = new Uint32Array(0x500);
  let seed = 0x00100001;
  for (let i = 0; i < 0x100; i++) {
    for (let j = 0; j < 5; j++) {
      seed = (seed * 125 + 3) % 0x2aaaab;
      const high = (seed & 0xffff) << 16;
      seed = (seed * 125 + 3) % 0x2aaaab;
      table[i + j * 0x100] = (high | (seed & 0xffff)) >>> 0;
    }
  }
  return table;
})();
function hashName(name, type) {
  let seed1 = 0x7fed7fed, seed2 = 0xeeeeeeee;
  for (const c of new TextEncoder().encode(name)) {
    const ch = c >= 0x61 && c <= 0x7a ? c - 0x20 : c;
    seed1 = (crypt[type * 0x100 + ch] ^ (seed1 + seed2)) >>> 0;
    seed2 = (ch + seed1 + seed2 + ((seed2 << 5) >>> 0) + 3) >>> 0;
  }
  return seed1;
}
// Decrypts (or encrypts) the words of `view` in place with `key`.
function cryptWords(view, key, encrypt) {
  let seed = 0xeeeeeeee;
  for (let at = 0; at + 4 <= view.byteLength; at += 4) {
    seed = (seed + crypt[0x400 + (key & 0xff)]) >>> 0;
    const word = view.getUint32(at, true);
    const out = (word ^ (key + seed)) >>> 0;
    const plain = encrypt ? word : out;
    key = ((((~key << 0x15) >>> 0) + 0x11111111) | (key >>> 0x0b)) >>> 0;
    seed = (plain + seed + ((seed << 5) >>> 0) + 3) >>> 0;
    view.setUint32(at, out, true);
  }
}
// A copy of `archive` (one this program made) whose entry `name` has the
// block flags `flags`: its stored bytes are then taken as encrypted (or as
// what the flags say), and, when given, the file size `fileSize`.
export function withFlags(archive, name, flags, fileSize) {
  const a = archive.slice();
  const head = new DataView(a.buffer);
  const hashAt = head.getUint32(0x10, true), blockAt = head.getUint32(0x14, true);
  const hashes = head.getUint32(0x18, true), blocks = head.getUint32(0x1c, true);
  const hashView = new DataView(a.buffer, hashAt, hashes * 16), blockView = new DataView(a.buffer, blockAt, blocks * 16);
  cryptWords(hashView, hashName('(hash table)', 3), false);
  cryptWords(blockView, hashName('(block table)', 3), false);
  const nameA = hashName(name, 1), nameB = hashName(name, 2);
  let slot = hashName(name, 0) % hashes;
  while (hashView.getUint32(slot * 16, true) !== nameA || hashView.getUint32(slot * 16 + 4, true) !== nameB) slot = (slot + 1) % hashes;
  blockView.setUint32(hashView.getUint32(slot * 16 + 12, true) * 16 + 12, flags, true);
  if (fileSize !== undefined) blockView.setUint32(hashView.getUint32(slot * 16 + 12, true) * 16 + 8, fileSize, true);
  cryptWords(hashView, hashName('(hash table)', 3), true);
  cryptWords(blockView, hashName('(block table)', 3), true);
  return a;
}
export const kExists = 0x80000000;
export const kEncrypted = 0x00010000;
export const kFixKey = 0x00020000;
export const kSingleUnit = 0x01000000;

// A sink that puts what it is given where it goes, Blobs read at the end;
// `log` has each write's kind and size.
export function collector() {
  const writes = [];
  let at = 0;
  const sink = {
    log: [],
    async write(chunk) {
      const size = chunk instanceof Blob ? chunk.size : chunk.length;
      sink.log.push([chunk instanceof Blob ? 'blob' : 'bytes', size]);
      writes.push([at, chunk]);
      at += size;
    },
    async writeAt(position, chunk) {
      sink.log.push(['at', chunk.length]);
      writes.push([position, chunk]);
    },
    async bytes() {
      const whole = new Uint8Array(at);
      for (const [position, chunk] of writes) whole.set(chunk instanceof Blob ? new Uint8Array(await chunk.arrayBuffer()) : chunk, position);
      return whole;
    },
  };
  return sink;
}

// `bytes` as a Blob that counts its reads in `count` (which several Blobs
// may share, adding up theirs): each slice of it read (its arrayBuffer; a
// slice handed on unread is not counted), the bytes of them, and the rounds
// they come in, a read begun after one has ended starting the next round.
export function countingBlob(bytes, count = { rounds: 0, calls: 0, bytes: 0 }) {
  const blob = new Blob([bytes]);
  let ended = true;
  const slice = blob.slice.bind(blob);
  blob.slice = (start, end) => {
    const part = slice(start, end);
    const arrayBuffer = part.arrayBuffer.bind(part);
    part.arrayBuffer = async () => {
      if (ended) count.rounds++;
      ended = false;
      count.calls++;
      count.bytes += part.size;
      const got = await arrayBuffer();
      ended = true;
      return got;
    };
    return part;
  };
  return { blob, count };
}

// Archives of megabytes compared, the first byte that differs told (a diff
// of every byte would not end).
export function assertSame(got, expected, what) {
  const view = (a) => Buffer.from(a.buffer, a.byteOffset, a.length);
  if (view(got).equals(view(expected))) return;
  const at = got.findIndex((b, i) => b !== expected[i]);
  assert.fail(`${what}: ${got.length} bytes, where ${expected.length} were expected; the first that differs at ${at < 0 ? Math.min(got.length, expected.length) : at}`);
}

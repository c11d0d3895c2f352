// The native archive writer (the m2lk library's writeArchive and
// planArchive, through m2lk-archive-tool) for the package's archive tests,
// and file contents for them.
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

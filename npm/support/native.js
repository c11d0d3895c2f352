// The native programs the package is compared with: m2lk and m2lk-fixture
// of a native build (M2LK_NATIVE_DIR, else build/default of the repository).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const nativeDir = resolve(process.env.M2LK_NATIVE_DIR ?? join(here, '..', '..', 'build', 'default'));

export function nativeProgram(name) {
  const path = join(nativeDir, process.platform === 'win32' ? `${name}.exe` : name);
  if (!existsSync(path))
    throw new Error(`${path}: missing; build the native programs first (cmake --workflow --preset test), or set M2LK_NATIVE_DIR to a build folder that has them`);
  return path;
}

export function scratchDir(t) {
  const dir = mkdtempSync(join(tmpdir(), 'm2lk-npm-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs `program args...` in `dir`; returns its exit status and the reasons
// it printed, by path, from its "m2lk: PATH: reason" lines.
export function run(dir, program, args) {
  const r = spawnSync(nativeProgram(program), args, { cwd: dir, encoding: 'utf8' });
  if (r.error) throw r.error;
  const reasons = new Map();
  for (const line of r.stderr.split('\n').filter(Boolean)) {
    const m = /^m2lk: (.*?): (.*)$/.exec(line);
    if (!m) throw new Error(`${program}: a line not of the form "m2lk: PATH: reason": ${line}`);
    reasons.set(m[1], m[2]);
  }
  return { status: r.status, reasons };
}

// Converts with the m2lk command in a scratch folder holding `files`
// ({ name: bytes }), given the model name `model`. Returns, for each input
// name, { output } (the bytes written to NAME_lk) and/or { reason }, and the
// exit status; a name with neither was passed over without a word.
export function m2lk(t, files, model) {
  const dir = scratchDir(t);
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(dir, name), bytes);
  const { status, reasons } = run(dir, 'm2lk', [model]);
  const results = {};
  for (const name of Object.keys(files)) results[name] = {};
  for (const [path, reason] of reasons) (results[path] ??= {}).reason = reason;
  for (const name of readdirSync(dir).filter((n) => n.endsWith('_lk')))
    (results[name.slice(0, -3)] ??= {}).output = new Uint8Array(readFileSync(join(dir, name)));
  return { status, results };
}

// What the browser tests share: Debian's Chromium driven by playwright-core,
// the built page opened from file://, the native m2lk programs for expected
// outputs, and small helpers to read what the page shows and offers.
import {execFileSync, spawnSync} from 'node:child_process';
import {closeSync, copyFileSync, existsSync, fstatSync, lstatSync, mkdirSync, openSync, readFileSync, readSync, readdirSync, statSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {delimiter, dirname, join, relative, resolve} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {chromium} from 'playwright-core';
import {nativeProgram, run, scratchDir} from '../../npm/support/native.js';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, '..');
export const pagePath = process.env.M2LK_PAGE ?? join(webDir, 'dist', 'm2lk.html');
export const pageUrl = pathToFileURL(pagePath).href;
// The native programs every output is compared with, found as the npm
// package's tests find them (M2LK_NATIVE_DIR, else build/default).
export {nativeProgram as nativeTool};

// m2lk-fixture MODEL [MODEL_BYTES [CAMERAS [SKINS [SKIN_BYTES]]]]
export function fixture(model, ...sizes) {
  execFileSync(nativeProgram('m2lk-fixture'), [model, ...sizes.map(String)]);
}

// Rewrites a model's version field (after its signature), as a model of
// another layout has it: 264 is lk, 263 an older one.
export function setVersion(model, version) {
  const bytes = readFileSync(model);
  bytes.writeUInt32LE(version, 4);
  writeFileSync(model, bytes);
}

// Runs the native m2lk on a model path; returns its exit status and the
// reasons it gave, by path.
export function nativeM2lk(model) {
  return run(process.cwd(), 'm2lk', [model]);
}

export function nativeBatch(...paths) {
  return spawnSync(nativeProgram('m2lk-batch'), ['-j', '2', '--', ...paths], {encoding: 'utf8'});
}

export const scratch = scratchDir;

export function findChromium() {
  const candidates = [process.env.M2LK_CHROMIUM, '/usr/bin/chromium'];
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    candidates.push(join(dir, 'chromium'), join(dir, 'chromium-browser'));
  }
  const found = candidates.find((c) => c && existsSync(c));
  if (!found) throw new Error('no Chromium found: apt-get install chromium, or set M2LK_CHROMIUM');
  return found;
}

export async function launch() {
  if (!existsSync(pagePath)) throw new Error(`${pagePath} is missing: run npm run build first`);
  return chromium.launch({
    executablePath: findChromium(),
    // The network is closed here, and the page needs none of it.
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-gpu'],
  });
}

// A browser with a profile on disk in `dir`, so that the private file
// system is kept on disk as in a person's browser, not in memory.
export async function launchPersistent(dir) {
  return chromium.launchPersistentContext(dir, {
    executablePath: findChromium(),
    acceptDownloads: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--no-first-run', '--disable-gpu'],
  });
}

// The memory of every process below this one (the browser's), as the sum
// of their proportional set sizes (shared pages split among their users),
// in bytes; null where /proc does not tell.
export function memoryBelow(pid = process.pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  let total = 0;
  const visit = (p) => {
    for (const child of children.get(p) ?? []) {
      try {
        const m = readFileSync(`/proc/${child}/smaps_rollup`, 'utf8').match(/^Pss:\s+([0-9]+) kB/m);
        if (m) total += Number(m[1]) * 1024;
      } catch {
        // gone meanwhile
      }
      visit(child);
    }
  };
  visit(pid);
  return total;
}

// The entries of a zip file on disk, by name: where each one's data starts
// and its size, from the central directory (ZIP64 too).
export function zipEntries(path) {
  const fd = openSync(path, 'r');
  try {
    const size = fstatSync(fd).size;
    const read = (at, length) => {
      const b = Buffer.alloc(length);
      readSync(fd, b, 0, length, at);
      return b;
    };
    const end = read(size - 22, 22);
    assertSig(end, 0x06054b50, 'end of central directory');
    let count = end.readUInt16LE(10);
    let start = end.readUInt32LE(16);
    if (count === 0xffff || start === 0xffffffff) {
      const locator = read(size - 42, 20);
      assertSig(locator, 0x07064b50, 'ZIP64 locator');
      const end64 = read(Number(locator.readBigUInt64LE(8)), 56);
      assertSig(end64, 0x06064b50, 'ZIP64 end of central directory');
      count = Number(end64.readBigUInt64LE(32));
      start = Number(end64.readBigUInt64LE(48));
    }
    const entries = new Map();
    let at = start;
    for (let i = 0; i < count; i++) {
      const head = read(at, 46);
      assertSig(head, 0x02014b50, 'central directory entry');
      const nameLength = head.readUInt16LE(28);
      const extraLength = head.readUInt16LE(30);
      const rest = read(at + 46, nameLength + extraLength);
      let offset = head.readUInt32LE(42);
      if (offset === 0xffffffff) offset = Number(rest.readBigUInt64LE(nameLength + 4));
      const local = read(offset, 30);
      assertSig(local, 0x04034b50, 'local header');
      entries.set(rest.subarray(0, nameLength).toString('utf8'), {
        start: offset + 30 + local.readUInt16LE(26) + local.readUInt16LE(28),
        size: head.readUInt32LE(24),
        madeBy: head.readUInt16LE(4),
        attributes: head.readUInt32LE(38),
      });
      at += 46 + nameLength + extraLength + head.readUInt16LE(32);
    }
    return entries;
  } finally {
    closeSync(fd);
  }
}
function assertSig(buffer, sig, what) {
  if (buffer.readUInt32LE(0) !== sig) throw new Error(`not a zip: no ${what}`);
}

// Whether `length` bytes of file a at offset aAt equal those of file b from its start.
export function sameBytes(a, aAt, b, length) {
  const fa = openSync(a, 'r');
  const fb = openSync(b, 'r');
  try {
    if (fstatSync(fb).size !== length) return false;
    const chunk = 16 * 2 ** 20;
    const x = Buffer.alloc(chunk);
    const y = Buffer.alloc(chunk);
    for (let done = 0; done < length; done += chunk) {
      const n = Math.min(chunk, length - done);
      readSync(fa, x, 0, n, aAt + done);
      readSync(fb, y, 0, n, done);
      if (!x.subarray(0, n).equals(y.subarray(0, n))) return false;
    }
    return true;
  } finally {
    closeSync(fa);
    closeSync(fb);
  }
}

// Opens the page in a fresh context. Every request the page makes after it
// has loaded is kept in `late`. Unless `canSave`, the page sees a browser
// that cannot write files (as Firefox and Safari are), and offers downloads;
// `settings` are the page's own (m2lkSettings).
export async function openPage(browser, {canSave = false, settings = {}} = {}) {
  const context = await browser.newContext({acceptDownloads: true});
  await context.addInitScript(pageSetup, {canSave, settings});
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const requests = [];
  let loaded = false;
  page.on('request', (r) => requests.push({url: r.url(), late: loaded}));
  await page.goto(pageUrl);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  loaded = true;
  return {
    page,
    errors,
    late: () => requests.filter((r) => r.late),
    close: () => context.close(),
  };
}

// Run in the page before its own script: what the browser lets it do, and its settings.
export function pageSetup({canSave, settings}) {
  if (!canSave) Object.defineProperty(window, 'showSaveFilePicker', {value: undefined, configurable: true});
  window.m2lkSettings = settings;
}

// Picks files with the file button's input, or a folder with the folder
// button's, and converts them as the output choice stands (Save).
export async function pickFiles(page, paths) {
  await page.setInputFiles('#files', paths);
  await page.click('#save');
  return waitDone(page);
}
export async function pickFolder(page, dir) {
  await page.setInputFiles('#folder', dir);
  await page.click('#save');
  return waitDone(page);
}

// Waits for the end of a run (its summary), then reads its lines.
// A folder `top` below `dir` of `count` models (64 KiB, two cameras), each
// with one skin of `skinMiB` MiB: the same bytes under other names, which
// m2lk-fixture makes in a tenth of the time of each anew. The skin's
// records take `recordBytes` of it (by default all but its header: every
// byte is converted).
export function largeSkinTree(dir, count, skinMiB, recordBytes = null) {
  const top = join(dir, 'top');
  mkdirSync(top);
  fixture(join(top, 'm0.m2'), 64 * 1024, 2, 1, skinMiB * 2 ** 20, ...(recordBytes === null ? [] : [recordBytes]));
  for (let i = 1; i < count; i++) {
    copyFileSync(join(top, 'm0.m2'), join(top, `m${i}.m2`));
    copyFileSync(join(top, 'm000.skin'), join(top, `m${i}00.skin`));
  }
  return top;
}

// Picks the folder `top`, saves its zip into the picked file and waits for
// the run's end, with the memory of the browser's processes sampled every
// `every` ms: the run's seconds, the peak in bytes and the summary shown.
export async function saveSampled(page, top, {every = 200, timeout = 600_000} = {}) {
  let peak = 0;
  const sampler = setInterval(() => {
    peak = Math.max(peak, memoryBelow());
  }, every);
  const started = performance.now();
  try {
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    await page.click('#save');
    await waitEnd(page, timeout);
  } finally {
    clearInterval(sampler);
  }
  const seconds = (performance.now() - started) / 1000;
  return {seconds, peak, summary: await page.textContent('#summary')};
}

export async function waitDone(page, timeout = 120_000) {
  await waitEnd(page, timeout);
  return results(page);
}
export async function waitEnd(page, timeout = 120_000) {
  await page.waitForFunction(() => /^(Done in|Cancelled after|Stopped after) /.test(document.getElementById('summary').textContent), null, {
    timeout,
  });
}

// The result lines, in the order shown: path, status (from the words),
// reason, the line's text, its download's name, and the path of the model
// it is listed under (null for a line at the top). The list draws only the
// lines in view, so it is scrolled through to its end, and back.
export function results(page) {
  return page.evaluate(async () => {
    const list = document.getElementById('results');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const seen = new Map();
    const was = list.scrollTop;
    list.scrollTop = 0;
    await frame();
    for (;;) {
      let last = -1;
      for (const li of list.querySelectorAll('li[data-path]')) {
        const at = Number(li.dataset.row);
        last = Math.max(last, at);
        if (seen.has(at)) continue;
        const row = li.querySelector(':scope > .line');
        seen.set(at, {
          path: li.dataset.path,
          status: li.dataset.status,
          words: row.querySelector('.status').textContent,
          reason: (row.querySelector('.reason')?.textContent ?? '').replace(/^: /, ''),
          text: row.textContent,
          download: row.querySelector('a')?.getAttribute('download') ?? null,
          level: li.getAttribute('aria-level'),
        });
      }
      if (last < 0 || list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
      const below = list.querySelector(`li[data-row="${last}"]`);
      list.scrollTop = Math.max(list.scrollTop + 1, below.offsetTop + below.offsetHeight);
      await frame();
    }
    list.scrollTop = was;
    let model = null;
    return [...seen].sort(([a], [b]) => a - b).map(([, {level, ...line}]) => {
      if (level !== '2') model = line.path;
      return {...line, under: level === '2' ? model : null};
    });
  });
}

// Clicks a download link; returns the name the browser was given and the bytes.
export async function download(page, selector) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const file = await dl.path();
  return {name: dl.suggestedFilename(), bytes: readFileSync(file)};
}

// Waits for the zip (or single-file) offer and downloads it.
export async function downloadOffer(page) {
  await page.waitForSelector('#offer a#download');
  return download(page, '#offer a#download');
}

// Runs `action` while a 10 ms timer ticks on the page's main thread, and
// returns what `action` returned with the longest gap between two ticks (ms).
export async function longestGap(page, action) {
  await page.evaluate(() => {
    const watch = {longest: 0, last: performance.now(), ticks: 0};
    watch.timer = setInterval(() => {
      const now = performance.now();
      watch.longest = Math.max(watch.longest, now - watch.last);
      watch.last = now;
      watch.ticks += 1;
    }, 10);
    window.gapWatch = watch;
  });
  const value = await action();
  const {longest, ticks} = await page.evaluate(() => {
    const watch = window.gapWatch;
    clearInterval(watch.timer);
    // The wait since the last tick counts too.
    return {longest: Math.max(watch.longest, performance.now() - watch.last), ticks: watch.ticks};
  });
  return {value, longest, ticks};
}

// Opens the page from a loopback server (Chromium keeps an origin's private
// file system only for a page served over http), in its own context or in
// `context`. Its save picker answers with a file of that file system, named
// as the page suggests (the name is kept in window.savedAs); `opfs` files
// ({path: bytes}) are put there first, and its folder picker answers with
// the top of it. `workerPrelude` is script run in the page's worker before
// its own (the worker is made from a Blob URL of its script).
// With `canSave` false, the page sees a browser that cannot save files.
// window.m2lkPickedFolder, if set, names the folder of the private file
// system that the folder pickers answer with.
export async function openServed(t, browser, {settings = {}, workerPrelude = '', opfs = {}, context = null, canSave = true} = {}) {
  const html = readFileSync(pagePath);
  const server = createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  if (!context) {
    context = await browser.newContext({acceptDownloads: true});
    t.after(() => context.close());
  }
  await context.addInitScript(({settings, workerPrelude, canSave}) => {
    window.m2lkSettings = settings;
    const make = URL.createObjectURL;
    URL.createObjectURL = (blob) =>
      make.call(URL, blob?.type === 'text/javascript' ? new Blob([workerPrelude, ';\n', blob], {type: blob.type}) : blob);
    window.showSaveFilePicker = async ({suggestedName}) => {
      window.savedAs = suggestedName;
      return (await navigator.storage.getDirectory()).getFileHandle(suggestedName, {create: true});
    };
    window.showDirectoryPicker = async () => {
      const root = await navigator.storage.getDirectory();
      return window.m2lkPickedFolder ? root.getDirectoryHandle(window.m2lkPickedFolder) : root;
    };
    if (!canSave) Object.defineProperty(window, 'showSaveFilePicker', {value: undefined, configurable: true});
  }, {settings, workerPrelude, canSave});
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  const files = Object.fromEntries(Object.entries(opfs).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
  await page.evaluate(async (files) => {
    const root = await navigator.storage.getDirectory();
    for (const [path, base64] of Object.entries(files)) {
      const parts = path.split('/');
      let folder = root;
      for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part, {create: true});
      const writable = await (await folder.getFileHandle(parts.at(-1), {create: true})).createWritable();
      await writable.write(Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
      await writable.close();
    }
  }, files);
  return {page, errors, context};
}

// Picks the folder `dir` with an input of its own, outside the page's
// controls, whose Files are then document.getElementById('probe').files:
// for a test or bench that drives the worker, or the browser, by itself.
export async function pickProbe(page, dir) {
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'probe';
    input.webkitdirectory = true;
    document.body.append(input);
  });
  await page.setInputFiles('#probe', dir);
}

// Every file of the page's private file system, by path (for small files).
export async function opfsFiles(page) {
  const found = await page.evaluate(async () => {
    const found = {};
    const walk = async (folder, prefix) => {
      for await (const handle of folder.values()) {
        if (handle.kind === 'directory') await walk(handle, `${prefix}${handle.name}/`);
        else {
          // A file gone since it was listed (the browser's swap file of a
          // writable that just closed), or while it is read, is not there.
          const bytes = await handle
            .getFile()
            .then(async (file) => new Uint8Array(await file.arrayBuffer()))
            .catch((error) => {
              if (error?.name === 'NotFoundError') return null;
              throw error;
            });
          if (!bytes) continue;
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          found[prefix + handle.name] = btoa(text);
        }
      }
    };
    await walk(await navigator.storage.getDirectory(), '');
    return found;
  });
  return new Map(Object.entries(found).map(([k, v]) => [k, Buffer.from(v, 'base64')]));
}

// Every file under a folder, by path relative to it; `keep` chooses by name.
export function filesUnder(dir, keep = () => true) {
  const found = new Map();
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (keep(name)) found.set(relative(dir, path), readFileSync(path));
    }
  };
  walk(dir);
  return found;
}

// The largest file under a folder, {path, size}: a file the page saved in a
// profile's private file system, whose own names the browser chooses.
export function largestFile(dir) {
  let best = null;
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      const s = lstatSync(path);
      if (s.isDirectory()) walk(path);
      else if (s.isFile() && (!best || s.size > best.size)) best = {path, size: s.size};
    }
  };
  walk(dir);
  return best;
}

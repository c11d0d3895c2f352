// The built page, opened from file:// in Debian's headless Chromium, against
// the native m2lk on the same files: every download is the native output
// byte for byte, every refusal gives the native reason, and nothing leaves
// the page.
import assert from 'node:assert/strict';
import {cpSync, mkdirSync, readFileSync, readdirSync, truncateSync, writeFileSync, copyFileSync} from 'node:fs';
import {spawnSync} from 'node:child_process';
import {createServer} from 'node:http';
import {join, relative} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {unzipSync} from 'fflate';
import {
  pageSetup, download, downloadOffer, filesUnder, fixture, launch, nativeBatch, nativeM2lk, openPage, openServed, opfsFiles,
  largeSkinTree, nativeTool, pageUrl, pickFiles, pickFolder, scratch, waitDone, webDir,
} from './support.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Every *_lk file under a folder, by path relative to it.
const outputsUnder = (dir) => filesUnder(dir, (name) => name.endsWith('_lk'));

function assertSameFiles(actual, expected, what) {
  assert.deepEqual([...actual.keys()].sort(), [...expected.keys()].sort(), `${what}: names`);
  for (const [name, bytes] of expected) {
    assert.ok(Buffer.from(actual.get(name)).equals(bytes), `${what}: ${name} differs from the native output`);
  }
}

// A header of the model layout: signature and version, then zeros to size.
function modelHead(signature, version, size = 304) {
  const bytes = Buffer.alloc(size);
  bytes.write(signature, 0, 'latin1');
  bytes.writeUInt32LE(version, 4);
  return bytes;
}

describe('the page converts as m2lk does', () => {
  test('a model and two skins picked: each download is byte-identical to the native output', async (t) => {
    const dir = scratch(t);
    const inputs = join(dir, 'in');
    const native = join(dir, 'native');
    mkdirSync(inputs);
    fixture(join(inputs, 'wolf.m2'), 96 * 1024, 5, 2, 24 * 1024);
    cpSync(inputs, native, {recursive: true});
    assert.equal(nativeM2lk(join(native, 'wolf.m2')).status, 0);
    const expected = outputsUnder(native);
    assert.equal(expected.size, 3);

    const p = await openPage(browser);
    t.after(p.close);
    const files = ['wolf.m2', 'wolf00.skin', 'wolf01.skin'].map((n) => join(inputs, n));
    const lines = await pickFiles(p.page, files);
    assert.deepEqual(lines.map((l) => [l.path, l.status, l.words]), [
      ['wolf.m2', 'converted', 'Converted: '],
      ['wolf00.skin', 'converted', 'Converted: '],
      ['wolf01.skin', 'converted', 'Converted: '],
    ]);
    // Each line's own download.
    const each = new Map();
    for (const [i, line] of lines.entries()) {
      const got = await download(p.page, `#results li[data-path="${line.path}"] > .line a`);
      assert.equal(got.name, `${line.path}_lk`);
      each.set(got.name, got.bytes);
    }
    assertSameFiles(each, expected, 'downloads');
    // Several outputs: one zip of all of them, with m2lk's names.
    const zip = await downloadOffer(p.page);
    assert.match(zip.name, /\.zip$/);
    assertSameFiles(new Map(Object.entries(unzipSync(zip.bytes))), expected, 'zip');

    // One output alone is offered as itself, named as m2lk names it.
    await pickFiles(p.page, [join(inputs, 'wolf.m2')]);
    const single = await downloadOffer(p.page);
    assert.equal(single.name, 'wolf.m2_lk');
    assert.ok(single.bytes.equals(expected.get('wolf.m2_lk')));
    assert.deepEqual(p.errors, []);
  });

  test('refused and passed-over models among good files: the native reasons, nothing offered for them, the rest converted', async (t) => {
    const dir = scratch(t);
    const inputs = join(dir, 'in');
    const native = join(dir, 'native');
    mkdirSync(inputs);
    fixture(join(inputs, 'wolf.m2'), 64 * 1024, 3, 2);
    // Models of other layouts, with skins beside them: the lk model is
    // passed over with its skins, the older one is refused and its skins
    // left alone, the chunked one refused with its skins converted.
    for (const [name, signature, version] of [['lk', 'MD20', 264], ['old', 'MD20', 263], ['chunk', 'MD21', 272]]) {
      fixture(join(inputs, `${name}.m2`), 8 * 1024, 1, 1);
      const bytes = readFileSync(join(inputs, `${name}.m2`));
      bytes.write(signature, 0, 'latin1');
      bytes.writeUInt32LE(version, 4);
      writeFileSync(join(inputs, `${name}.m2`), bytes);
    }
    const cameras = modelHead('MD20', 272);
    cameras.writeInt32LE(5, 0x110); // five cameras at an offset past the end
    cameras.writeInt32LE(1000, 0x114);
    const bad = {
      'short.m2': modelHead('MD20', 272, 10),
      'junk.m2': Buffer.alloc(400, 'x'),
      'empty.m2': Buffer.alloc(0),
      'cameras.m2': cameras,
      'later.m2': modelHead('MD20', 273),
      'lone00.skin': Buffer.alloc(20), // a skin without its model, too short
      'blank00.skin': Buffer.alloc(0), // an empty one: passed over
    };
    for (const [name, bytes] of Object.entries(bad)) writeFileSync(join(inputs, name), bytes);
    cpSync(inputs, native, {recursive: true});
    // Files too large to convert, sparse: refused from their heads.
    for (const folder of [inputs, native]) {
      writeFileSync(join(folder, 'huge.m2'), modelHead('MD20', 272));
      truncateSync(join(folder, 'huge.m2'), 2 ** 31);
      writeFileSync(join(folder, 'vast00.skin'), '');
      truncateSync(join(folder, 'vast00.skin'), 3 * 2 ** 30);
    }
    const reasons = new Map();
    for (const name of readdirSync(native).filter((n) => n.endsWith('.m2')).concat(['lone.m2', 'blank.m2', 'vast.m2'])) {
      // A missing model's skins are still converted, which converts a lone skin natively.
      for (const [path, reason] of nativeM2lk(join(native, name)).reasons) reasons.set(relative(native, path), reason);
    }
    const expected = outputsUnder(native);

    const p = await openPage(browser);
    t.after(p.close);
    const lines = await pickFiles(p.page, readdirSync(inputs).map((n) => join(inputs, n)));
    const byPath = new Map(lines.map((l) => [l.path, l]));
    assert.equal(byPath.size, readdirSync(inputs).length, 'one line a file');
    const want = {
      'wolf.m2': 'converted', 'wolf00.skin': 'converted', 'wolf01.skin': 'converted',
      'lk.m2': 'passedOver', 'lk00.skin': 'leftAlone',
      'old.m2': 'refused', 'old00.skin': 'leftAlone',
      'chunk.m2': 'refused', 'chunk00.skin': 'converted',
      'short.m2': 'refused', 'junk.m2': 'refused', 'empty.m2': 'refused', 'cameras.m2': 'refused', 'later.m2': 'refused',
      'lone00.skin': 'refused', 'blank00.skin': 'passedOver', 'huge.m2': 'refused', 'vast00.skin': 'refused',
    };
    for (const [path, status] of Object.entries(want)) {
      const line = byPath.get(path);
      assert.equal(line.status, status, `${path}: ${line.text}`);
      if (status === 'refused' || path === 'lk.m2') {
        assert.equal(line.reason, reasons.get(path), `${path}: the native reason`);
      }
      // The words say it, not colour alone, and only a converted file has a download.
      assert.ok(line.text.startsWith({converted: 'Converted', refused: 'Refused', passedOver: 'Passed over', leftAlone: 'Left alone'}[status]));
      assert.equal(line.download !== null, status === 'converted', `${path}: a download`);
    }
    assert.match(byPath.get('lk00.skin').reason, /lk\.m2/);
    const zip = await downloadOffer(p.page);
    assertSameFiles(new Map(Object.entries(unzipSync(zip.bytes))), expected, 'zip');
    assert.match(await p.page.textContent('#summary'), /converted 1 model and 3 skins \(0\.[0-9] MiB\), 2 passed over, 10 refused, 2 skins left alone with their models\./);
  });

  test('a folder tree with shared skins: every zip entry right, with m2lk\'s names and with the inputs\' own', async (t) => {
    const dir = scratch(t);
    const top = join(dir, 'in', 'models');
    const native = join(dir, 'native');
    mkdirSync(join(top, 'beasts', 'deep'), {recursive: true});
    mkdirSync(join(top, 'other'));
    fixture(join(top, 'wolf.m2'), 48 * 1024, 2, 2);
    fixture(join(top, 'wolf.M2'), 40 * 1024, 4, 0); // names wolf00.skin and wolf01.skin too
    fixture(join(top, 'beasts', 'bear.m2'), 128 * 1024, 8, 3, 20 * 1024);
    fixture(join(top, 'beasts', 'deep', 'cat.m2'), 4 * 1024, 0, 1);
    fixture(join(dir, 'spare.m2'), 4 * 1024, 0, 2);
    // Skins with no model in their folder: converted on their own.
    copyFileSync(join(dir, 'spare00.skin'), join(top, 'beasts', 'orphan00.skin'));
    copyFileSync(join(dir, 'spare01.skin'), join(top, 'other', 'wolf00.skin'));
    // Left alone: an older output and a file of another kind.
    writeFileSync(join(top, 'beasts', 'bear.m2_lk'), 'an older output');
    writeFileSync(join(top, 'notes.txt'), 'notes');

    cpSync(join(dir, 'in'), native, {recursive: true});
    const before = outputsUnder(native);
    const batch = nativeBatch(join(native, 'models'));
    assert.equal(batch.status, 0, batch.stderr);
    nativeM2lk(join(native, 'models', 'beasts', 'orphan.m2'));
    nativeM2lk(join(native, 'models', 'other', 'wolf.m2'));
    const expected = new Map([...outputsUnder(native)].filter(([name, bytes]) => !before.get(name)?.equals(bytes)));
    assert.equal(expected.size, 12);

    const p = await openPage(browser);
    t.after(p.close);
    const lines = await pickFolder(p.page, top);
    // The shared skins have one line each, and one conversion.
    assert.equal(lines.length, 12);
    assert.equal(new Set(lines.map((l) => l.path)).size, 12);
    assert.ok(lines.every((l) => l.status === 'converted'), JSON.stringify(lines));
    assert.match(await p.page.textContent('#summary'), /converted 4 models and 8 skins \(0\.[0-9] MiB\), 2 other files .* left alone\.$/);
    assert.match(await p.page.textContent('#progress'), /^12 of 12 files done, 0\.[0-9] of 0\.[0-9] MiB$/);

    const ours = await downloadOffer(p.page);
    assertSameFiles(new Map(Object.entries(unzipSync(ours.bytes))), expected, 'zip with m2lk\'s names');

    await p.page.check('#original-names');
    await p.page.waitForSelector('#offer a#download:text("inputs\' own names")');
    const own = await downloadOffer(p.page);
    const ownNames = new Map([...expected].map(([name, bytes]) => [name.slice(0, -3), bytes]));
    assertSameFiles(new Map(Object.entries(unzipSync(own.bytes))), ownNames, 'zip with the inputs\' own names');
    assert.notEqual(own.name, ours.name);
  });
});

describe('the zip', () => {
  test('a zip still being packed when other files are picked is never offered for them', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 2);
    fixture(join(dir, 'bear.m2'), 8 * 1024, 0, 1);
    const context = await browser.newContext({acceptDownloads: true});
    t.after(() => context.close());
    await context.addInitScript(pageSetup, {canSave: false, settings: {}});
    // The worker's zips are held back on their way to the page until the
    // test lets them through, as a large zip would be.
    await context.addInitScript(() => {
      const held = [];
      window.heldZips = () => held.length;
      window.releaseZips = () => held.splice(0).forEach((deliver) => deliver());
      window.Worker = class extends window.Worker {
        set onmessage(handler) {
          super.onmessage = (event) => (event.data?.type === 'zip' ? held.push(() => handler(event)) : handler(event));
        }
      };
    });
    const page = await context.newPage();
    await page.goto(pageUrl);
    await pickFiles(page, ['wolf.m2', 'wolf00.skin', 'wolf01.skin'].map((n) => join(dir, n)));
    await page.waitForFunction(() => window.heldZips() === 1);
    await pickFiles(page, ['bear.m2', 'bear00.skin'].map((n) => join(dir, n)));
    await page.waitForFunction(() => window.heldZips() === 2);
    await page.evaluate(() => window.releaseZips());
    const zip = await downloadOffer(page);
    assert.deepEqual(Object.keys(unzipSync(zip.bytes)).sort(), ['bear.m2_lk', 'bear00.skin_lk']);
  });
});

describe('ways in', () => {
  test('by keyboard alone: Tab to the file button, Enter, pick, Enter again for a second pick, Tab to Save, Enter, Tab to the download, Enter', async (t) => {
    const dir = scratch(t);
    const native = join(dir, 'native');
    mkdirSync(native);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 0);
    fixture(join(dir, 'bear.m2'), 8 * 1024, 0, 0);
    for (const name of ['wolf.m2', 'bear.m2']) {
      cpSync(join(dir, name), join(native, name));
      nativeM2lk(join(native, name));
    }
    const p = await openPage(browser);
    t.after(p.close);
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pick-files');
    const pick = async (file) => {
      const choosing = p.page.waitForEvent('filechooser');
      // A round trip, so that the browser intercepts the chooser before Enter opens it.
      await p.page.evaluate(() => 0);
      await p.page.keyboard.press('Enter');
      await (await choosing).setFiles([file]);
    };
    await pick(join(dir, 'wolf.m2'));
    await p.page.waitForFunction(() => /^Ready: 1 model and 0 skins,/.test(document.getElementById('summary').textContent));
    // Once planned, the focus stays on the button the person used: Enter picks again, and adds up.
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pick-files');
    await pick(join(dir, 'bear.m2'));
    await p.page.waitForFunction(() => /^Ready: 2 models and 0 skins,/.test(document.getElementById('summary').textContent));
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pick-files');
    assert.equal(await p.page.isHidden('#results-box'), true, 'no run started');
    // Tab reaches Save: past the folder button, Start over and the choice.
    const stops = [];
    while (stops.at(-1) !== 'save' && stops.length < 8) {
      await p.page.keyboard.press('Tab');
      stops.push(await p.page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(stops, ['pick-folder', 'start-over', 'choice-zip', 'save']);
    await p.page.keyboard.press('Enter');
    await waitDone(p.page);
    // At the end, the summary; Save (again) and the download on offer are the next stops.
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'summary');
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'save');
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'download');
    const [dl] = await Promise.all([p.page.waitForEvent('download'), p.page.keyboard.press('Enter')]);
    assert.equal(dl.suggestedFilename(), 'm2lk-outputs.zip');
    assertSameFiles(new Map(Object.entries(unzipSync(readFileSync(await dl.path())))), outputsUnder(native), 'zip');
  });

  test('files dropped on the page convert', async (t) => {
    const dir = scratch(t);
    const native = join(dir, 'native');
    mkdirSync(native);
    fixture(join(native, 'wolf.m2'), 16 * 1024, 1, 1);
    for (const name of ['wolf.m2', 'wolf00.skin']) copyFileSync(join(native, name), join(dir, name));
    nativeM2lk(join(native, 'wolf.m2'));
    const p = await openPage(browser);
    t.after(p.close);
    const files = Object.fromEntries(['wolf.m2', 'wolf00.skin'].map((n) => [n, readFileSync(join(dir, n)).toString('base64')]));
    await p.page.evaluate((files) => {
      const data = new DataTransfer();
      for (const [name, base64] of Object.entries(files)) {
        data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
      }
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
    }, files);
    await p.page.click('#save');
    const lines = await waitDone(p.page);
    assert.deepEqual(lines.map((l) => [l.path, l.status]), [['wolf.m2', 'converted'], ['wolf00.skin', 'converted']]);
    const zip = await downloadOffer(p.page);
    assertSameFiles(new Map(Object.entries(unzipSync(zip.bytes))), outputsUnder(native), 'zip');
  });
});

describe('the page sends nothing', () => {
  test('no request leaves the page after load, and its policy blocks any it might try', async (t) => {
    // A server of our own on loopback, to see whether anything reaches it.
    let hits = 0;
    const server = createServer((req, res) => {
      hits += 1;
      res.end('x');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const url = `http://127.0.0.1:${server.address().port}/`;

    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 2);
    const p = await openPage(browser);
    t.after(p.close);
    const lines = await pickFiles(p.page, ['wolf.m2', 'wolf00.skin', 'wolf01.skin'].map((n) => join(dir, n)));
    assert.equal(lines.filter((l) => l.status === 'converted').length, 3);
    await downloadOffer(p.page);

    // Whatever the page converted, downloaded or zipped, it asked for
    // nothing but its own Blob URLs.
    const leaving = p.late().filter((r) => !r.url.startsWith('blob:'));
    assert.deepEqual(leaving, []);

    // The page's Content-Security-Policy stops script on it from reaching out.
    const tried = await p.page.evaluate(async (target) => {
      const outcomes = [];
      try {
        await fetch(target);
        outcomes.push('fetch went through');
      } catch {
        outcomes.push('fetch blocked');
      }
      await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(outcomes.push('image loaded'));
        img.onerror = () => resolve(outcomes.push('image blocked'));
        img.src = target + 'image';
      });
      try {
        new WebSocket(target.replace('http', 'ws'));
        outcomes.push('socket opened');
      } catch {
        outcomes.push('socket blocked');
      }
      outcomes.push(navigator.sendBeacon(target + 'beacon', 'x') ? 'beacon queued' : 'beacon blocked');
      await new Promise((resolve) => setTimeout(resolve, 300));
      return outcomes;
    }, url);
    assert.deepEqual(tried.slice(0, 2), ['fetch blocked', 'image blocked']);
    assert.equal(hits, 0, `the server was reached: ${tried.join(', ')}`);
  });
});

describe('a folder converted in place', () => {
  // The folder picker is answered with the origin's private file system,
  // filled with the files under `top`; `workerPrelude` is script run in the
  // page's worker before its own.
  async function openOnFolder(t, top, workerPrelude = '') {
    const {page} = await openServed(t, browser, {opfs: Object.fromEntries(filesUnder(top)), workerPrelude});
    return page;
  }

  // Every *_lk file of the page's folder, by path.
  async function writtenIn(page) {
    return new Map([...(await opfsFiles(page))].filter(([name]) => name.endsWith('_lk')));
  }

  test('each output is written beside its input as m2lk-batch writes it, older outputs replaced', async (t) => {
    const dir = scratch(t);
    const top = join(dir, 'in');
    mkdirSync(join(top, 'sub'), {recursive: true});
    fixture(join(top, 'wolf.m2'), 32 * 1024, 2, 2);
    fixture(join(top, 'sub', 'bear.m2'), 16 * 1024, 1, 1);
    writeFileSync(join(top, 'bad.m2'), modelHead('MD20', 272, 100));
    writeFileSync(join(top, 'wolf.m2_lk'), 'an older output');
    writeFileSync(join(top, 'bad.m2_lk'), 'an older output, kept: its model is refused');
    const native = join(dir, 'native');
    cpSync(top, native, {recursive: true});
    assert.equal(nativeBatch(native).status, 1);
    const expected = outputsUnder(native);

    const page = await openOnFolder(t, top);
    await page.check('#write-folder');
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(lines.map((l) => [l.path, l.status]).sort(), [
      ['bad.m2', 'refused'], ['sub/bear.m2', 'converted'], ['sub/bear00.skin', 'converted'],
      ['wolf.m2', 'converted'], ['wolf00.skin', 'converted'], ['wolf01.skin', 'converted'],
    ]);
    assertSameFiles(await writtenIn(page), expected, 'folder');
  });

  test('an output that cannot be written leaves no file behind, and an older output as it was', async (t) => {
    const dir = scratch(t);
    const top = join(dir, 'in');
    mkdirSync(top);
    fixture(join(top, 'wolf.m2'), 16 * 1024, 1, 1);
    writeFileSync(join(top, 'wolf.m2_lk'), 'an older output');
    // Every write fails, as on a full disk.
    const page = await openOnFolder(t, top, `FileSystemWritableFileStream.prototype.write = async () => {
      throw new DOMException('no room left', 'QuotaExceededError');
    };`);
    await page.check('#write-folder');
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(lines.map((l) => [l.path, l.status]), [['wolf.m2', 'refused'], ['wolf00.skin', 'refused']]);
    assert.match(lines[1].reason, /cannot write wolf00\.skin_lk: no room left/);
    assertSameFiles(await writtenIn(page), new Map([['wolf.m2_lk', Buffer.from('an older output')]]), 'folder');
  });
});

// Run in the page before its own script: every message the page sends its
// worker, and every plan the worker sends back, kept in window.sent and
// window.plans (Files and handles by their kind alone); and, while
// window.holdDone is set, the worker's 'done' held back until
// window.releaseDone(), which lets it through whether it came before or
// comes after.
function watchWorker() {
  const shown = (value) =>
    value instanceof Blob ? `[${value.constructor.name}]` : value && typeof value === 'object' && 'kind' in value && typeof value.getFile === 'function' ? '[handle]' : value;
  window.sent = [];
  window.plans = [];
  const held = [];
  window.releaseDone = () => {
    window.holdDone = false;
    held.splice(0).forEach((deliver) => deliver());
  };
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (message, ...rest) {
    const {entries, ...fields} = message;
    const flat = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, shown(v)]));
    window.sent.push({...flat(fields), ...(fields.route ? {route: flat(fields.route)} : {}), ...(entries ? {paths: entries.map((e) => e.path)} : {})});
    return post.call(this, message, ...rest);
  };
  window.Worker = class extends window.Worker {
    set onmessage(handler) {
      super.onmessage = (event) => {
        if (event.data?.type === 'plan') window.plans.push(event.data);
        if (event.data?.type === 'done' && window.holdDone) held.push(() => handler(event));
        else handler(event);
      };
    }
  };
}

// A page that cannot write files, its worker watched.
async function openWatched(t) {
  const context = await browser.newContext({acceptDownloads: true});
  t.after(() => context.close());
  await context.addInitScript(pageSetup, {canSave: false, settings: {}});
  await context.addInitScript(watchWorker);
  const page = await context.newPage();
  await page.goto(pageUrl);
  return page;
}

// The page's state as it shows it: what is in, the choice's controls, the
// action, and the run's words.
function shownState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      inputs: $('inputs').hidden ? [] : [...$('inputs-list').children].map((li) => li.textContent),
      startOver: !$('start-over').hidden && !$('start-over').disabled,
      choice: document.querySelector('input[name="choice"]:checked').value,
      compress: $('compress').disabled ? 'disabled' : 'enabled',
      compressWhy: $('compress-why').textContent,
      older: $('older-pick').disabled ? 'disabled' : 'enabled',
      root: $('root').disabled ? null : $('root').value,
      roots: [...$('root').options].map((o) => o.value),
      rootWords: $('root-words').textContent,
      save: $('save').disabled ? null : $('save').textContent,
      summary: $('summary').textContent,
      progress: $('progress').textContent,
      rate: $('rate').textContent,
      problemsFilter: !$('results-box').hidden,
      focused: document.activeElement.id,
    };
  });
}

describe('the choice of output, read at Save', () => {
  // Each output of the choices, told from its first bytes.
  const magic = {zip: 'PK\x03\x04', patch: 'MPQ\x1a'};

  test('changed after the pick: the button, the options and what is saved follow it', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 2);
    const names = ['wolf.m2', 'wolf00.skin', 'wolf01.skin'].map((n) => join(dir, n));
    // From the zip to the patch, and from the patch back to the zip, after the pick.
    for (const [first, then, saved, words] of [
      ['choice-zip', 'patch-archive', 'patch-Z.MPQ', 'Convert and save patch-Z.MPQ…'],
      ['patch-archive', 'choice-zip', 'm2lk-outputs.zip', 'Convert and save the zip…'],
    ]) {
      const {page} = await openServed(t, browser);
      await page.check(`#${first}`);
      await page.setInputFiles('#files', names);
      await page.waitForSelector('#save:not([disabled])');
      await page.check(`#${then}`);
      const shown = await shownState(page);
      assert.equal(shown.save, words);
      // The patch's own options apply to the patch alone, and say so otherwise.
      const patch = then === 'patch-archive';
      assert.equal(shown.compress, patch ? 'enabled' : 'disabled');
      assert.equal(shown.older, patch ? 'enabled' : 'disabled');
      assert.equal(shown.compressWhy, patch ? '' : '(for the patch archive only)');
      await page.click('#save');
      await waitDone(page);
      assert.equal(await page.evaluate(() => window.savedAs), saved);
      const bytes = (await opfsFiles(page)).get(saved);
      assert.equal(bytes.subarray(0, 4).toString('latin1'), magic[patch ? 'patch' : 'zip'], `${saved}: what was saved`);
    }
  });

  test('where no file can be written, a choice changed after the pick makes its download', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 1);
    const p = await openPage(browser);
    t.after(p.close);
    await p.page.setInputFiles('#files', ['wolf.m2', 'wolf00.skin'].map((n) => join(dir, n)));
    await p.page.waitForSelector('#save:not([disabled])');
    assert.equal((await shownState(p.page)).save, 'Convert, then download the zip');
    await p.page.check('#patch-archive');
    assert.equal((await shownState(p.page)).save, 'Convert, then download patch-Z.MPQ');
    await p.page.click('#save');
    await waitDone(p.page);
    const got = await downloadOffer(p.page);
    assert.equal(got.name, 'patch-Z.MPQ');
    assert.equal(got.bytes.subarray(0, 4).toString('latin1'), magic.patch);
  });

  test('the patch\'s options: compression, and an older patch picked, shown, removed and picked again, go with the archive', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 1);
    // The older patch, as m2lk-batch writes one of another tree.
    mkdirSync(join(dir, 'old', 'world'), {recursive: true});
    writeFileSync(join(dir, 'old', 'world', 'old.txt'), 'kept from the older patch');
    const made = spawnSync(nativeTool('m2lk-batch'), ['--mpq', join(dir, 'older.MPQ'), '-R', 'world'], {cwd: join(dir, 'old'), encoding: 'utf8'});
    assert.equal(made.status, 0, made.stderr);
    const page = await openWatched(t);
    await page.setInputFiles('#files', ['wolf.m2', 'wolf00.skin'].map((n) => join(dir, n)));
    await page.waitForSelector('#save:not([disabled])');
    assert.equal(await page.isDisabled('#older-pick'), true);
    await page.check('#patch-archive');
    await page.check('#compress');
    // Read when it is picked: taken once the worker finds it an archive it can add to.
    await page.setInputFiles('#older-file', join(dir, 'older.MPQ'));
    await page.waitForFunction(() => document.getElementById('older-name').textContent === 'Adding to older.MPQ');
    assert.equal(await page.textContent('#notice'), '');
    await page.click('#older-remove');
    assert.deepEqual([await page.textContent('#older-name'), await page.isHidden('#older-remove')], ['', true]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'older-pick');
    await page.setInputFiles('#older-file', join(dir, 'older.MPQ'));
    await page.waitForFunction(() => document.getElementById('older-name').textContent === 'Adding to older.MPQ');
    await page.click('#save');
    await waitDone(page);
    const got = await downloadOffer(page);
    assert.equal(got.name, 'patch-Z.MPQ');
    // The archive is asked for with the options as they stand.
    const asked = await page.evaluate(() => window.sent.filter((m) => m.type === 'mpq').at(-1));
    assert.deepEqual({compress: asked.compress, older: asked.older}, {compress: true, older: '[File]'});
    // And it is the command's patch, the older one's entries carried over.
    copyFileSync(join(dir, 'older.MPQ'), join(dir, 'native.MPQ'));
    const native = spawnSync(nativeTool('m2lk-batch'), ['--mpq', join(dir, 'native.MPQ'), '--compress', 'wolf.m2', 'wolf00.skin'], {cwd: dir, encoding: 'utf8'});
    assert.equal(native.status, 0, native.stderr);
    assert.ok(got.bytes.equals(readFileSync(join(dir, 'native.MPQ'))), 'the page\'s patch is m2lk-batch --mpq --compress\'s');
  });

  test('a folder converted in place: no names root, no patch options, and the button says so', async (t) => {
    const {page} = await openServed(t, browser);
    await page.check('#write-folder');
    const shown = await shownState(page);
    assert.equal(shown.save, 'Pick a folder and convert it in place…');
    assert.equal(shown.root, null);
    assert.equal(shown.rootWords, '(a folder is converted where it lies)');
    assert.equal(shown.compress, 'disabled');
    assert.match(shown.summary, /^Pick the folder to convert: each output is written beside its input there/);
  });
});

describe('what is in', () => {
  test('two folder picks make one run; the same folder again is the same files; Start over empties it', async (t) => {
    const dir = scratch(t);
    const data = join(dir, 'Data');
    mkdirSync(join(data, 'creature', 'wolf'), {recursive: true});
    mkdirSync(join(data, 'world', 'tree'), {recursive: true});
    fixture(join(data, 'creature', 'wolf', 'wolf.m2'), 16 * 1024, 1, 2);
    fixture(join(data, 'world', 'tree', 'oak.m2'), 8 * 1024, 0, 1);
    const p = await openServed(t, browser, {canSave: false});
    await p.page.addInitScript(watchWorker);
    await p.page.reload();
    await p.page.waitForFunction(() => document.getElementById('version').textContent !== '');
    const page = p.page;
    assert.deepEqual((await shownState(page)).inputs, []);
    for (const folder of ['creature', 'world', 'creature']) {
      await page.setInputFiles('#folder', join(data, folder));
      await page.waitForSelector('#save:not([disabled])');
    }
    const shown = await shownState(page);
    assert.equal(shown.inputs.length, 2, JSON.stringify(shown.inputs));
    assert.match(shown.inputs[0], /^creature\/: 3 files, [0-9.]+ KiB$/);
    assert.match(shown.inputs[1], /^world\/: 2 files, [0-9.]+ KiB$/);
    assert.ok(shown.startOver);
    assert.match(shown.summary, /^Ready: 2 models and 3 skins, about [0-9.]+ KiB of outputs\./);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(lines.map((l) => l.path).sort(), [
      'creature/wolf/wolf.m2', 'creature/wolf/wolf00.skin', 'creature/wolf/wolf01.skin', 'world/tree/oak.m2', 'world/tree/oak00.skin',
    ]);
    const zip = await downloadOffer(page);
    assert.equal(Object.keys(unzipSync(zip.bytes)).length, 5);

    // Start over: nothing is in, the worker is told, and the last run is let go.
    await page.click('#start-over');
    const empty = await shownState(page);
    assert.deepEqual([empty.inputs, empty.save, empty.summary, empty.progress, empty.problemsFilter], [[], null, '', '', false]);
    assert.equal(await page.isHidden('#results'), true);
    assert.equal(await page.evaluate(() => window.sent.at(-1).type), 'clear');
    // A pick after a saved run starts a new set.
    await page.setInputFiles('#folder', join(data, 'world'));
    await page.waitForSelector('#save:not([disabled])');
    assert.deepEqual((await shownState(page)).inputs.map((l) => l.split(':')[0]), ['world/']);
  });

  test('a drop and a pick add up', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 1);
    fixture(join(dir, 'bear.m2'), 8 * 1024, 0, 0);
    const p = await openPage(browser);
    t.after(p.close);
    const wolf = Object.fromEntries(['wolf.m2', 'wolf00.skin'].map((n) => [n, readFileSync(join(dir, n)).toString('base64')]));
    await p.page.evaluate((files) => {
      const data = new DataTransfer();
      for (const [name, base64] of Object.entries(files)) data.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
    }, wolf);
    await p.page.waitForSelector('#save:not([disabled])');
    await p.page.setInputFiles('#files', [join(dir, 'bear.m2')]);
    await p.page.waitForFunction(() => /^Ready: 2 models and 1 skin,/.test(document.getElementById('summary').textContent));
    assert.match((await shownState(p.page)).inputs.join('\n'), /^Files picked alone: 3 files, [0-9.]+ KiB$/);
    await p.page.click('#save');
    assert.deepEqual((await waitDone(p.page)).map((l) => l.path).sort(), ['bear.m2', 'wolf.m2', 'wolf00.skin']);
  });
});

describe('a folder listed by its handle', () => {
  test('picks add up: a second folder from the picker, and files, join the first; the patch holds them all, as m2lk-batch --mpq writes it', async (t) => {
    const dir = scratch(t);
    const data = join(dir, 'Data');
    mkdirSync(join(data, 'creature', 'wolf'), {recursive: true});
    mkdirSync(join(data, 'world', 'tree'), {recursive: true});
    fixture(join(data, 'creature', 'wolf', 'wolf.m2'), 16 * 1024, 1, 1);
    fixture(join(data, 'world', 'tree', 'oak.m2'), 8 * 1024, 0, 1);
    fixture(join(data, 'bear.m2'), 8 * 1024, 0, 0);
    const made = spawnSync(nativeTool('m2lk-batch'), ['--mpq', join(dir, 'native.MPQ'), '-R', 'creature', 'world', 'bear.m2'], {cwd: data, encoding: 'utf8'});
    assert.equal(made.status, 0, made.stderr);
    const opfs = Object.fromEntries([...filesUnder(data)].filter(([path]) => path.includes('/')));
    const {page, errors} = await openServed(t, browser, {opfs});
    await page.check('#patch-archive');
    // Each pick is waited for by what it adds: Save is on from the first.
    for (const [folder, ready] of [['creature', 'Ready: 1 model and 1 skin,'], ['world', 'Ready: 2 models and 2 skins,']]) {
      await page.evaluate((folder) => (window.m2lkPickedFolder = folder), folder);
      await page.click('#pick-folder');
      await page.waitForFunction((ready) => document.getElementById('summary').textContent.startsWith(ready), ready);
      await page.waitForSelector('#save:not([disabled])');
      assert.equal(await page.textContent('#notice'), '');
    }
    await page.setInputFiles('#files', [join(data, 'bear.m2')]);
    await page.waitForFunction(() => /^Ready: 3 models and 2 skins,/.test(document.getElementById('summary').textContent));
    const shown = await shownState(page);
    assert.deepEqual(shown.inputs.map((l) => l.replace(/, [0-9.]+ KiB$/, '')), ['creature/: 2 files', 'world/: 2 files', 'Files picked alone: 1 file']);
    // The names' root can be chosen over them all (the folder picker's too).
    assert.equal(shown.root, '');
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(lines.map((l) => l.path).sort(), ['bear.m2', 'creature/wolf/wolf.m2', 'creature/wolf/wolf00.skin', 'world/tree/oak.m2', 'world/tree/oak00.skin']);
    assert.ok((await opfsFiles(page)).get('patch-Z.MPQ').equals(readFileSync(join(dir, 'native.MPQ'))), 'the patch is m2lk-batch --mpq\'s');
    // A pick after the run starts a new set; Start over empties it.
    await page.evaluate(() => (window.m2lkPickedFolder = 'world'));
    await page.click('#pick-folder');
    await page.waitForFunction(() => /^Ready: 1 model and 1 skin,/.test(document.getElementById('summary').textContent));
    assert.deepEqual((await shownState(page)).inputs.map((l) => l.split(':')[0]), ['world/']);
    assert.deepEqual(errors, []);
  });
  test('a pick made while a picked folder is listed comes after it, in what is in and in the plan; a Start over meanwhile keeps none of its files', async (t) => {
    const dir = scratch(t);
    const data = join(dir, 'Data');
    mkdirSync(join(data, 'creature', 'wolf'), {recursive: true});
    fixture(join(data, 'creature', 'wolf', 'wolf.m2'), 16 * 1024, 1, 1);
    fixture(join(data, 'bear.m2'), 8 * 1024, 0, 0);
    const opfs = Object.fromEntries([...filesUnder(data)].filter(([path]) => path.includes('/')));
    // The picked folder's files open only once the test lets them (a
    // message on a channel of the origin), so that files are picked while it
    // is listed.
    const held = `{
      const open = FileSystemFileHandle.prototype.getFile;
      const letGo = new Promise((resolve) => (new BroadcastChannel('held').onmessage = resolve));
      FileSystemFileHandle.prototype.getFile = async function () {
        await letGo;
        return open.call(this);
      };
    }`;
    const picking = async (page) => {
      await page.evaluate(() => (window.m2lkPickedFolder = 'creature'));
      await page.click('#pick-folder');
      await page.waitForFunction(() => /being listed/.test(document.getElementById('inputs').textContent));
    };
    const letGo = (page) => page.evaluate(() => new BroadcastChannel('held').postMessage('go'));
    {
      const {page, errors} = await openServed(t, browser, {opfs, workerPrelude: held});
      await picking(page);
      await page.setInputFiles('#files', [join(data, 'bear.m2')]);
      assert.ok(await page.isDisabled('#save'), 'Save waits for the folder');
      await letGo(page);
      await page.waitForFunction(() => /^Ready: 2 models and 1 skin,/.test(document.getElementById('summary').textContent));
      assert.deepEqual((await shownState(page)).inputs.map((l) => l.split(':')[0]), ['creature/', 'Files picked alone']);
      assert.deepEqual(errors, []);
    }
    {
      // Start over while the folder is listed: none of its files is in after.
      const {page, errors} = await openServed(t, browser, {opfs, workerPrelude: held});
      await picking(page);
      await page.click('#start-over');
      await page.setInputFiles('#files', [join(data, 'bear.m2')]);
      await letGo(page);
      await page.waitForSelector('#save:not([disabled])');
      assert.match(await page.textContent('#summary'), /^Ready: 1 model and 0 skins,/);
      assert.deepEqual((await shownState(page)).inputs.map((l) => l.split(':')[0]), ['Files picked alone']);
      await page.click('#save');
      assert.deepEqual((await waitDone(page)).map((l) => l.path), ['bear.m2']);
      assert.deepEqual(errors, []);
    }
  });
});

describe('the names\' root', () => {
  test('shown before the save, from the worker\'s plan, and changed: the page asks for a plan under the new root', async (t) => {
    const dir = scratch(t);
    const data = join(dir, 'Data');
    mkdirSync(join(data, 'creature', 'wolf'), {recursive: true});
    fixture(join(data, 'creature', 'wolf', 'wolf.m2'), 16 * 1024, 1, 1);
    const page = await openWatched(t);
    await page.setInputFiles('#folder', data);
    await page.waitForSelector('#save:not([disabled])');
    // Under m2lk's names there is no root to choose; for the tree there is.
    assert.equal((await shownState(page)).root, null);
    await page.check('#original-names');
    const lastPlan = () => page.evaluate(() => {
      const plan = window.plans.at(-1);
      return {root: plan.root ?? '', name: plan.items[0].name ?? plan.items[0].path, count: window.plans.length};
    });
    let plan = await lastPlan();
    let shown = await shownState(page);
    // Every folder prefix of the first path is a choice, and the one shown is the plan's.
    assert.deepEqual(shown.roots, ['', 'Data/', 'Data/creature/', 'Data/creature/wolf/']);
    assert.equal(shown.root, plan.root);
    assert.equal(shown.rootWords, `e.g. ${plan.name}`);
    // By default, the folder above the first one the client knows.
    assert.deepEqual([shown.root, shown.rootWords], ['Data/', 'e.g. creature/wolf/wolf.m2']);

    await page.selectOption('#root', 'Data/creature/');
    await page.waitForFunction((count) => window.plans.length > count && !document.getElementById('save').disabled, plan.count);
    assert.deepEqual(await page.evaluate(() => window.sent.filter((m) => m.type === 'plan').at(-1)), {type: 'plan', root: 'Data/creature/'});
    plan = await lastPlan();
    shown = await shownState(page);
    assert.equal(shown.root, plan.root, 'the root shown is the one the worker planned under');
    assert.equal(shown.rootWords, `e.g. ${plan.name}`);
    assert.deepEqual([shown.root, shown.rootWords], ['Data/creature/', 'e.g. wolf/wolf.m2']);
    // The plan under the new root still holds every file.
    await page.click('#save');
    assert.equal((await waitDone(page)).length, 2);
    const tree = await downloadOffer(page);
    assert.deepEqual(Object.keys(unzipSync(tree.bytes)).sort(), ['wolf/wolf.m2', 'wolf/wolf00.skin']);
  });
});

describe('the run\'s words', () => {
  test('focus on Cancel at Save and on the summary at the end; each stage replaces the last; a rate and time left', async (t) => {
    // Skins of more than 256 KiB are read one by one, each read held here
    // for 150 ms: a run of a few seconds.
    const top = largeSkinTree(scratch(t), 24, 1);
    const slow = `{
      const read = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function () { return new Promise((r) => setTimeout(r, 150)).then(() => read.call(this)); };
    }`;
    const {page, context} = await openServed(t, browser, {workerPrelude: slow});
    await context.addInitScript(watchWorker);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
    // Every text the run's lines take, in order.
    await page.evaluate(() => {
      window.said = [];
      for (const id of ['summary', 'progress']) {
        const el = document.getElementById(id);
        new MutationObserver(() => window.said.push([id, el.textContent])).observe(el, {childList: true, characterData: true, subtree: true});
      }
      window.holdDone = true;
    });
    await page.focus('#pick-folder');
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    let shown = await shownState(page);
    assert.match(shown.summary, /^Ready: 24 models and 24 skins/);
    assert.equal(shown.focused, 'pick-folder', 'the focus stays where the person was');
    assert.equal(shown.rate, '');
    await page.focus('#save');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('cancel').hidden === false);
    shown = await shownState(page);
    assert.equal(shown.focused, 'cancel', 'the focus goes to Cancel when the run starts');
    assert.equal(shown.summary, '', 'no Ready during the run');
    // The choice was read at Save: locked while the run goes on, and Save keeps its words.
    const locked = () => page.evaluate(() => ({
      choices: [...document.querySelectorAll('input[name="choice"]')].map((r) => r.disabled),
      save: document.getElementById('save').textContent,
      saveDisabled: document.getElementById('save').disabled,
    }));
    const during = await locked();
    assert.deepEqual(during.choices, [true, true, true, true]);
    assert.equal(during.saveDisabled, true);
    await page.locator('#patch-archive').check({force: true}).catch(() => {});
    assert.deepEqual(await locked(), during);
    // Once a second has passed: the rate and the time left, beside the bar.
    await page.waitForFunction(() => /^[0-9.]+ MiB\/s, about [0-9]+ (s|min [0-9]+ s) left$/.test(document.getElementById('rate').textContent), null, {timeout: 60_000});
    shown = await shownState(page);
    assert.match(shown.progress, /^[0-9]+ of 48 files done, [0-9.]+ of [0-9.]+ MiB$/);
    assert.equal(shown.summary, '');
    // The end of the run: held until every file is in.
    await page.waitForFunction(() => /^Writing /.test(document.getElementById('progress').textContent), null, {timeout: 60_000});
    await page.evaluate(() => window.releaseDone());
    await waitDone(page);
    shown = await shownState(page);
    assert.equal(shown.focused, 'summary', 'the focus goes to the summary when the run ends');
    assert.match(shown.progress, /^48 of 48 files done/, 'no "Writing the end" after Done');
    assert.equal(shown.rate, '');
    const said = await page.evaluate(() => window.said);
    const at = said.findIndex(([id, text]) => id === 'progress' && /files done/.test(text));
    assert.ok(at > 0);
    assert.ok(!said.slice(at).some(([id, text]) => id === 'summary' && /^Ready/.test(text)), 'Ready came back during the run');
    assert.ok(shown.problemsFilter);
    // Once it is over, the choices are free again, and Save can be pressed again.
    const after = await locked();
    assert.deepEqual(after.choices, [false, false, false, false]);
    assert.equal(after.saveDisabled, false);
    assert.equal(after.save, during.save);
  });

  test('"Show only problems" only once there are results', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 1);
    const p = await openPage(browser);
    t.after(p.close);
    assert.equal((await shownState(p.page)).problemsFilter, false);
    await p.page.setInputFiles('#files', [join(dir, 'wolf.m2')]);
    await p.page.waitForSelector('#save:not([disabled])');
    assert.equal((await shownState(p.page)).problemsFilter, false);
    await p.page.click('#save');
    await waitDone(p.page);
    assert.equal((await shownState(p.page)).problemsFilter, true);
  });

  test('at 390 px wide, a line cut at its end is read in full below the list, wrapped', async (t) => {
    const dir = scratch(t);
    const deep = join(dir, 'creatures of the northern wastes', 'wolves and other beasts');
    mkdirSync(deep, {recursive: true});
    writeFileSync(join(deep, 'junk.m2'), Buffer.alloc(400, 'x'));
    fixture(join(deep, 'wolf.m2'), 16 * 1024, 1, 1);
    const native = join(dir, 'native');
    cpSync(join(dir, 'creatures of the northern wastes'), native, {recursive: true});
    const reason = nativeM2lk(join(native, 'wolves and other beasts', 'junk.m2')).reasons.values().next().value;
    assert.ok(reason);
    const p = await openPage(browser);
    t.after(p.close);
    await p.page.setViewportSize({width: 390, height: 800});
    const lines = await pickFolder(p.page, join(dir, 'creatures of the northern wastes'));
    const junk = lines.find((l) => l.path.endsWith('/junk.m2'));
    assert.equal(junk.reason, reason);
    const line = `#results li[data-path="${junk.path}"] > .line`;
    // The line is one line high, cut where it is longer than the list is wide.
    assert.ok(await p.page.$eval(line, (el) => el.scrollWidth > el.clientWidth), 'the line is cut');
    assert.match(await p.page.textContent('#results-detail'), /^Click a line, or move to it with the arrow keys, to read it in full here\.$/);
    await p.page.click(line);
    const detail = await p.page.evaluate(() => {
      const el = document.getElementById('results-detail');
      return {text: el.textContent, wraps: el.getClientRects()[0].height > 2 * parseFloat(getComputedStyle(el).lineHeight),
        fits: el.scrollWidth <= el.clientWidth, wide: document.documentElement.scrollWidth - document.documentElement.clientWidth};
    });
    assert.equal(detail.text, `Refused: ${junk.path}: ${reason}`);
    assert.ok(detail.wraps && detail.fits, JSON.stringify(detail));
    const widest = await p.page.evaluate(() => [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth).map((e) => `${e.tagName}#${e.id}.${e.className}:${e.textContent.slice(0, 40)}`).slice(0, 5));
    assert.ok(detail.wide <= 0, `the page is ${detail.wide} px too wide: ${widest}`);
    // The arrow keys move the line read in full.
    await p.page.focus('#results');
    await p.page.keyboard.press('End');
    const last = lines.at(-1);
    assert.match(await p.page.textContent('#results-detail'), new RegExp(`^Converted: ${last.path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\(`));
  });

  test('at 360 px wide, no file name breaks across lines and nothing scrolls sideways', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 16 * 1024, 1, 1);
    const {page} = await openServed(t, browser);
    await page.setViewportSize({width: 360, height: 700});
    await page.check('#patch-archive');
    await page.setInputFiles('#files', ['wolf.m2', 'wolf00.skin'].map((n) => join(dir, n)));
    await page.waitForSelector('#save:not([disabled])');
    const broken = await page.evaluate(() => {
      const names = [...document.querySelectorAll('main code, main .name')].filter((e) => e.offsetParent !== null);
      return {
        count: names.filter((e) => e.textContent.includes('patch-Z.MPQ')).length,
        broken: names.filter((e) => e.getClientRects().length > 1).map((e) => e.textContent),
        wide: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      };
    });
    assert.ok(broken.count >= 3, `names of the patch marked: ${broken.count}`);
    assert.deepEqual(broken.broken, []);
    assert.ok(broken.wide <= 0, `the page is ${broken.wide} px too wide`);
  });
});

describe('the licences', () => {
  // Debian's sources of the libraries the WebAssembly holds, as the build reads them.
  const sourceDir = (name, dir) => process.env[`M2LK_${name}_SOURCE_DIR`] ?? join(webDir, '..', 'build', dir);
  const sourceFile = (name, dir, file) => readFileSync(join(sourceDir(name, dir), file), 'utf8').trim();

  test('a closed section, opened from the page alone, gives m2lk\'s licence and the notices of zlib, bzip2 and nettle with the LGPL\'s and GPL\'s texts', async (t) => {
    const p = await openPage(browser);
    t.after(p.close);
    const section = p.page.locator('details#licences');
    assert.equal(await section.getAttribute('open'), null);
    assert.equal(await p.page.locator('#licences pre').isVisible(), false);
    await p.page.click('#licences summary');
    assert.equal(await p.page.locator('#licences pre').isVisible(), true);
    const text = await p.page.locator('#licences pre').textContent();
    // As the npm package that the page bundles carries them.
    const npmDir = join(webDir, '..', 'npm');
    assert.equal(text, `${readFileSync(join(npmDir, 'LICENSE'), 'utf8')}\n${readFileSync(join(npmDir, 'dist', 'THIRD-PARTY.txt'), 'utf8')}`);
    // Word for word as Debian's sources give them.
    for (const [what, want] of [
      ['zlib\'s LICENSE', sourceFile('ZLIB', 'zlib-1.2.13.dfsg', 'LICENSE')],
      ['bzip2\'s LICENSE', sourceFile('BZIP2', 'bzip2-1.0.8', 'LICENSE')],
      ['the LGPL, version 3', sourceFile('NETTLE', 'nettle-3.8.1', 'COPYING.LESSERv3')],
      ['the GPL, version 3', sourceFile('NETTLE', 'nettle-3.8.1', 'COPYINGv3')],
    ]) {
      assert.ok(text.includes(want), `the page's licences lack ${what}`);
    }
    assert.match(text, /Copyright \(C\) 2001 Niels Möller/);
    assert.match(text, /Where the sources are/);
    assert.deepEqual(p.errors, []);
    assert.deepEqual(p.late(), []);
  });
});

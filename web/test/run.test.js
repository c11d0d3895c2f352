// A run as a person sees it at the size of a real drop: where its outputs
// go (a picked file, or downloads kept to what can be offered whole), a
// cancel in the middle, the results view, the page's colours, and its main
// thread while a folder of 6,000 files is picked.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {copyFileSync, cpSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {zipName, zipSize} from '../src/archive.js';
import {
  filesUnder, fixture, launch, longestGap, nativeBatch, nativeM2lk, openPage, openServed, opfsFiles, results, scratch,
  waitDone, waitEnd, download,
} from './support.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const isOutput = (name) => name.endsWith('_lk');

// A zip's entries, extracted by Debian's unzip, by path.
function unzipped(t, zip) {
  const dir = scratch(t);
  writeFileSync(join(dir, 'got.zip'), zip);
  const got = spawnSync('unzip', ['-q', join(dir, 'got.zip'), '-d', join(dir, 'out')], {encoding: 'utf8'});
  assert.equal(got.status, 0, got.stderr);
  return filesUnder(join(dir, 'out'));
}

function assertSameFiles(actual, expected, what) {
  assert.deepEqual([...actual.keys()].sort(), [...expected.keys()].sort(), `${what}: names`);
  for (const [name, bytes] of expected) assert.ok(actual.get(name).equals(bytes), `${what}: ${name} differs from the native output`);
}

// A tree under dir/in/top with names beyond ASCII, and the native outputs of
// a copy of it (by path relative to dir/in).
function tree(dir) {
  const top = join(dir, 'in', 'top');
  mkdirSync(join(top, 'dïr 狼'), {recursive: true});
  mkdirSync(join(top, 'sub'));
  fixture(join(top, 'dïr 狼', 'ëlf.m2'), 40 * 1024, 2, 2, 16 * 1024);
  fixture(join(top, 'wolf.m2'), 64 * 1024, 0, 1, 32 * 1024);
  fixture(join(top, 'sub', 'bear.m2'), 24 * 1024, 1, 3);
  const native = join(dir, 'native');
  cpSync(join(dir, 'in'), native, {recursive: true});
  const batch = nativeBatch(native);
  assert.equal(batch.status, 0, batch.stderr);
  return {top, expected: filesUnder(native, isOutput)};
}

describe('where the outputs go', () => {
  test('a run past what a download may hold is saved into a picked file as it converts, every entry native', async (t) => {
    const dir = scratch(t);
    const {top, expected} = tree(dir);
    // Download limit lowered under this run's outputs (about 250 KiB).
    const {page, errors} = await openServed(t, browser, {settings: {downloadLimit: 64 * 1024}});
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    assert.match(await page.textContent('#summary'), /^Ready: 3 models and 6 skins, about 2[0-9]{2}\.[0-9] KiB of outputs\./);
    // The focus stays where the person was: a pick moves it nowhere.
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.equal(lines.length, 9);
    assert.ok(lines.every((l) => l.status === 'converted' && l.download === null), JSON.stringify(lines));
    assert.match(await page.textContent('#summary'), /^Done in [0-9.]+ s: converted 3 models and 6 skins \(0\.2 MiB\)\.$/);
    assert.equal(await page.textContent('#offer'), 'Saved 9 outputs in one zip as m2lk-outputs.zip.');
    const saved = await opfsFiles(page);
    assert.deepEqual([...saved.keys()], ['m2lk-outputs.zip']);
    // Debian's unzip gives the names beyond ASCII as they are.
    assertSameFiles(unzipped(t, saved.get('m2lk-outputs.zip')), expected, 'the saved zip');
    assert.deepEqual(errors, []);
  });

  test('a picked file that cannot be written: no line says converted, nothing is offered', async (t) => {
    const dir = scratch(t);
    const {top} = tree(dir);
    // Every write into the file fails, as on a full disk.
    const {page} = await openServed(t, browser, {
      settings: {downloadLimit: 1024},
      workerPrelude: `FileSystemWritableFileStream.prototype.write = async () => {
        throw new DOMException('no room left', 'QuotaExceededError');
      };`,
    });
    await page.setInputFiles('#folder', top);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.equal(lines.length, 9);
    const said = lines.map((l) => `${l.words}${l.reason}`);
    const notSaved = 'Refused: converted, but not saved: cannot write m2lk-outputs.zip: no room left';
    const notReached = 'Not converted: the run stopped first, as m2lk-outputs.zip could not be written';
    assert.ok(said.every((s) => s === notSaved || s === notReached), JSON.stringify(said));
    assert.ok(said.includes(notSaved) && said.includes(notReached), JSON.stringify(said));
    assert.match(await page.textContent('#summary'), /^Stopped after [0-9.]+ s: m2lk-outputs\.zip could not be written \(no room left\), so nothing converted can be had, [0-9]+ refused, [0-9]+ files? not converted\. The empty m2lk-outputs\.zip made when it was picked was removed\.$/);
    assert.equal(await page.textContent('#offer'), '');
    // No empty file stands where the person chose to save.
    assert.deepEqual([...(await opfsFiles(page)).keys()], []);
  });

  test('one output is saved as itself', async (t) => {
    const dir = scratch(t);
    fixture(join(dir, 'wolf.m2'), 32 * 1024, 3, 0);
    copyFileSync(join(dir, 'wolf.m2'), join(dir, 'copy.m2'));
    nativeM2lk(join(dir, 'copy.m2'));
    const {page} = await openServed(t, browser);
    await page.setInputFiles('#files', [join(dir, 'wolf.m2')]);
    await page.click('#save');
    await waitDone(page);
    assert.equal(await page.evaluate(() => window.savedAs), 'wolf.m2_lk');
    assert.ok((await opfsFiles(page)).get('wolf.m2_lk').equals(readFileSync(join(dir, 'copy.m2_lk'))));
  });

  test('where no file can be written, a run that could not be offered whole is refused before any conversion', async (t) => {
    const dir = scratch(t);
    // No cameras: every output is its input's size, so the zip's size is known exactly.
    fixture(join(dir, 'wolf.m2'), 48 * 1024, 0, 2, 20 * 1024);
    const names = ['wolf.m2', 'wolf00.skin', 'wolf01.skin'];
    const exact = zipSize(names.map((n) => ({nameBytes: zipName(`${n}_lk`).length, size: readFileSync(join(dir, n)).length})));
    for (const [limit, taken] of [[exact - 1, false], [exact, true]]) {
      const p = await openPage(browser, {settings: {downloadLimit: limit}});
      t.after(p.close);
      await p.page.setInputFiles('#files', names.map((n) => join(dir, n)));
      if (!taken) {
        await p.page.waitForFunction(() => /^Not converted: /.test(document.getElementById('summary').textContent));
        const said = await p.page.textContent('#summary');
        assert.match(said, /the outputs would come to 8[0-9]\.[0-9] KiB, more than this page can offer as a download in this browser \(8[0-9]\.[0-9] KiB\)/);
        assert.match(said, /Convert fewer files at once, or open this page in a Chromium-based browser \(Chrome, Edge\), where it writes them straight to a file you pick/);
        // Nothing was converted, and nothing is offered or listed.
        assert.deepEqual(await results(p.page), []);
        assert.equal(await p.page.textContent('#offer'), '');
        assert.equal(await p.page.isHidden('#cancel'), true);
        // Said where the run's words are (a status line), the focus left where it was.
        assert.equal(await p.page.evaluate(() => document.activeElement === document.body), true);
        assert.equal(await p.page.isDisabled('#save'), true);
      } else {
        await p.page.click('#save');
        const lines = await waitDone(p.page);
        assert.equal(lines.filter((l) => l.status === 'converted').length, 3);
        const zip = await download(p.page, '#offer a#download');
        assert.equal(zip.bytes.length, exact, 'the zip is as large as the plan said');
      }
    }
  });
});

describe('cancel', () => {
  // Each file's read and each output's write are slowed, so that a cancel
  // lands in the middle: a read by 15 ms for each 8 KiB (the page reads
  // small files many at once), a write by 15 ms, a close by 40 ms.
  const slowWrites = `{
    const read = Blob.prototype.arrayBuffer;
    Blob.prototype.arrayBuffer = async function () {
      await new Promise((resolve) => setTimeout(resolve, 15 * Math.max(1, Math.round(this.size / 8192))));
      return read.call(this);
    };
    const close = FileSystemWritableFileStream.prototype.close;
    FileSystemWritableFileStream.prototype.close = async function () {
      await new Promise((resolve) => setTimeout(resolve, 40));
      return close.call(this);
    };
    const write = FileSystemWritableFileStream.prototype.write;
    FileSystemWritableFileStream.prototype.write = async function (data) {
      await new Promise((resolve) => setTimeout(resolve, 15));
      return write.call(this, data);
    };
  }`;
  function many(dir, count) {
    const top = join(dir, 'top');
    mkdirSync(top, {recursive: true});
    fixture(join(top, 'm0.m2'), 8 * 1024, 1, 1, 4 * 1024);
    for (let i = 1; i < count; i++) {
      copyFileSync(join(top, 'm0.m2'), join(top, `m${i}.m2`));
      copyFileSync(join(top, 'm000.skin'), join(top, `m${i}00.skin`));
    }
    const native = join(dir, 'native');
    cpSync(top, native, {recursive: true});
    assert.equal(nativeBatch(native).status, 0);
    return {top, expected: filesUnder(native, isOutput)};
  }
  async function cancelMidway(page) {
    await page.waitForFunction(() => /^([5-9]|[1-9][0-9]+) of /.test(document.getElementById('progress').textContent));
    await page.click('#cancel');
    const lines = await waitDone(page);
    assert.match(await page.textContent('#summary'), /^Cancelled after [0-9.]+ s: converted .*, [0-9]+ files not converted\.$/);
    const converted = lines.filter((l) => l.status === 'converted');
    const stopped = lines.filter((l) => l.status === 'cancelled');
    assert.ok(converted.length >= 5 && stopped.length > 0, `${converted.length} converted, ${stopped.length} not`);
    assert.ok(stopped.every((l) => l.words === 'Not converted: '));
    assert.equal(converted.length + stopped.length, lines.length);
    assert.equal(await page.isHidden('#cancel'), true);
    return converted;
  }

  test('in the folder mode: what was written stays whole, the output in hand is removed, nothing else is left', async (t) => {
    const dir = scratch(t);
    // More models than into a picked file: the outputs here are written many at once.
    const {top, expected} = many(dir, 240);
    const opfs = Object.fromEntries([...filesUnder(top)].map(([k, v]) => [k, v]));
    const {page} = await openServed(t, browser, {opfs, workerPrelude: slowWrites});
    await page.check('#write-folder');
    await page.click('#save');
    const converted = await cancelMidway(page);
    const written = new Map([...(await opfsFiles(page))].filter(([name]) => isOutput(name)));
    assert.deepEqual([...written.keys()].sort(), converted.map((l) => `${l.path}_lk`).sort());
    for (const [name, bytes] of written) assert.ok(bytes.equals(expected.get(name)), `${name}: whole and native`);
  });

  test('in the folder mode, many outputs in hand at once: each one removed or left as it was, none partial, older outputs kept', async (t) => {
    const dir = scratch(t);
    const {top, expected} = many(dir, 60);
    const opfs = Object.fromEntries([...filesUnder(top)].map(([k, v]) => [k, v]));
    // Older outputs of some models, written before: a cancelled rewrite keeps them.
    const older = new Map([10, 20, 30, 40, 50].map((i) => [`m${i}.m2_lk`, Buffer.from(`an older output of m${i}`)]));
    for (const [name, bytes] of older) opfs[name] = bytes;
    // Every output's write is held until the cancel (each holds part of its
    // bytes, written), so that many are in hand when it comes; the page's
    // worker counts them.
    const heldWrites = `{
      self.inHand = 0;
      self.mostInHand = 0;
      const write = FileSystemWritableFileStream.prototype.write;
      FileSystemWritableFileStream.prototype.write = async function (data) {
        self.inHand += 1;
        self.mostInHand = Math.max(self.mostInHand, self.inHand);
        try {
          await write.call(this, data.subarray(0, 100));
          while (!self.cancelSeen) await new Promise((resolve) => setTimeout(resolve, 5));
          return await write.call(this, data.subarray(100));
        } finally {
          self.inHand -= 1;
        }
      };
      const listen = self.addEventListener.bind(self);
      listen('message', (event) => {
        if (event.data?.type === 'cancel') self.cancelSeen = true;
        if (event.data?.type === 'inHand?') self.postMessage({type: 'inHand', most: self.mostInHand});
      });
    }`;
    const {page, context} = await openServed(t, browser, {opfs, workerPrelude: heldWrites});
    // The page's worker, kept where the test can ask it for its count (the page ignores the answer).
    await context.addInitScript(() => {
      const Make = window.Worker;
      window.Worker = class extends Make {
        constructor(...args) {
          super(...args);
          window.pageWorker = this;
        }
      };
    });
    await page.reload();
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
    await page.check('#write-folder');
    await page.click('#save');
    await page.waitForFunction(() => /^Converting/.test(document.getElementById('progress').textContent));
    await new Promise((resolve) => setTimeout(resolve, 500));
    // Another program writes the output of a model the run has in hand, after
    // the folder was listed: its file is kept when the run lets go of its own.
    const theirs = Buffer.from('written by another program');
    await page.evaluate(async (text) => {
      const root = await navigator.storage.getDirectory();
      const w = await (await root.getFileHandle('m11.m2_lk', {create: true})).createWritable();
      await w.write(new TextEncoder().encode(text));
      await w.close();
    }, theirs.toString());
    older.set('m11.m2_lk', theirs);
    await page.click('#cancel');
    const lines = await waitDone(page);
    const most = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.pageWorker.addEventListener('message', (event) => event.data?.type === 'inHand' && resolve(event.data.most));
          window.pageWorker.postMessage({type: 'inHand?'});
        }),
    );
    assert.ok(most >= 8, `${most} outputs were in hand at once`);
    const converted = lines.filter((l) => l.status === 'converted').map((l) => `${l.path}_lk`);
    const written = new Map([...(await opfsFiles(page))].filter(([name]) => isOutput(name)));
    const wanted = [...new Set([...converted, ...older.keys()])].sort();
    assert.deepEqual([...written.keys()].sort(), wanted);
    for (const [name, bytes] of written) {
      const whole = converted.includes(name) ? expected.get(name) : older.get(name);
      assert.ok(bytes.equals(whole), `${name}: ${converted.includes(name) ? 'whole and native' : 'the older output, as it was'}`);
    }
    assert.ok(lines.some((l) => l.status === 'cancelled'), 'some outputs were cancelled in hand');
    assert.equal(lines.find((l) => l.path === 'm11.m2')?.status, 'cancelled', 'm11.m2 was in hand at the cancel');
  });

  test('into a picked file: the zip ends whole with the outputs converted before the cancel, and no other', async (t) => {
    const dir = scratch(t);
    const {top, expected} = many(dir, 60);
    const {page} = await openServed(t, browser, {settings: {downloadLimit: 1024}, workerPrelude: slowWrites});
    await page.setInputFiles('#folder', top);
    await page.click('#save');
    const converted = await cancelMidway(page);
    const zip = unzipped(t, (await opfsFiles(page)).get('m2lk-outputs.zip'));
    assert.deepEqual([...zip.keys()].sort(), converted.map((l) => `${l.path}_lk`).sort());
    for (const [name, bytes] of zip) assert.ok(bytes.equals(expected.get(name.replace(/^top\//, ''))), `${name}: whole and native`);
  });

  test('files picked during a run are not taken, and the page says so', async (t) => {
    const dir = scratch(t);
    const {top} = many(dir, 40);
    const {page} = await openServed(t, browser, {settings: {downloadLimit: 1024}, workerPrelude: slowWrites});
    await page.setInputFiles('#folder', top);
    await page.click('#save');
    await page.waitForFunction(() => /^[1-9][0-9]* of /.test(document.getElementById('progress').textContent));
    await page.setInputFiles('#files', [join(top, 'm1.m2'), join(top, 'm2.m2')]);
    assert.equal(await page.textContent('#notice'), 'These 2 items picked now were not taken: a run is still going. Wait for it to end, or cancel it, then pick again.');
    const lines = await waitDone(page);
    assert.equal(lines.filter((l) => l.status === 'converted').length, 80, 'the run went on to its end');
  });
});

describe('the results view', () => {
  // A header of the model layout: signature and version, then zeros to size.
  function modelHead(signature, version, size = 304) {
    const bytes = Buffer.alloc(size);
    bytes.write(signature, 0, 'latin1');
    bytes.writeUInt32LE(version, 4);
    return bytes;
  }
  function mixed(dir) {
    const top = join(dir, 'drop');
    mkdirSync(join(top, 'beasts'), {recursive: true});
    fixture(join(top, 'beasts', 'wolf.m2'), 16 * 1024, 1, 2);
    fixture(join(top, 'cat.m2'), 8 * 1024, 0, 1);
    fixture(join(top, 'lk.m2'), 8 * 1024, 0, 1);
    const lk = readFileSync(join(top, 'lk.m2'));
    lk.writeUInt32LE(264, 4);
    writeFileSync(join(top, 'lk.m2'), lk);
    writeFileSync(join(top, 'beasts', 'junk.m2'), Buffer.alloc(400, 'x'));
    writeFileSync(join(top, 'short.m2'), modelHead('MD20', 272, 10));
    copyFileSync(join(top, 'cat00.skin'), join(top, 'beasts', 'lone00.skin'));
    return top;
  }
  const order = [
    // refused first, then passed over with the skins left alone, then converted
    ['drop/beasts/junk.m2', 'refused', null],
    ['drop/short.m2', 'refused', null],
    ['drop/lk.m2', 'passedOver', null],
    ['drop/lk00.skin', 'leftAlone', 'drop/lk.m2'],
    // each in natural order of its path, folder by folder
    ['drop/beasts/lone00.skin', 'converted', null],
    ['drop/beasts/wolf.m2', 'converted', null],
    ['drop/beasts/wolf00.skin', 'converted', 'drop/beasts/wolf.m2'],
    ['drop/beasts/wolf01.skin', 'converted', 'drop/beasts/wolf.m2'],
    ['drop/cat.m2', 'converted', null],
    ['drop/cat00.skin', 'converted', 'drop/cat.m2'],
  ];

  test('problems first, skins under their models, each path once; a filter for problems; one Tab stop', async (t) => {
    const dir = scratch(t);
    const top = mixed(dir);
    const p = await openPage(browser);
    t.after(p.close);
    // A phone's screen: the summary is brought into view when the run ends.
    await p.page.setViewportSize({width: 390, height: 500});
    const lines = await (async () => {
      await p.page.setInputFiles('#folder', top);
      await p.page.click('#save');
      return waitDone(p.page);
    })();
    assert.deepEqual(lines.map((l) => [l.path, l.status, l.under]), order);
    // A skin's line names it alone, in its model's folder; no line repeats an output's name.
    const text = new Map(lines.map((l) => [l.path, l.text]));
    assert.match(text.get('drop/beasts/wolf00.skin'), /^Converted: wolf00\.skin \([0-9.]+ KiB\) download$/);
    assert.match(text.get('drop/beasts/wolf.m2'), /^Converted: drop\/beasts\/wolf\.m2 \([0-9.]+ KiB\) download$/);
    assert.match(text.get('drop/lk00.skin'), /^Left alone: lk00\.skin: its model drop\/lk\.m2 is already in the lk layout/);
    assert.ok(lines.every((l) => !l.text.includes('_lk')));
    assert.match(await p.page.textContent('#summary'), /^Done in [0-9.]+ s: converted 2 models and 4 skins \(0\.[0-9] MiB\), 1 passed over, 2 refused, 1 skin left alone with its model\.$/);
    // The summary has the focus, in view.
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'summary');
    const box = await p.page.evaluate(() => {
      const r = document.getElementById('summary').getBoundingClientRect();
      return {top: r.top, bottom: r.bottom, height: window.innerHeight};
    });
    assert.ok(box.top >= 0 && box.bottom <= box.height, JSON.stringify(box));

    // The filter leaves only the groups with a problem.
    await p.page.check('#problems-only');
    const shown = await p.page.$$eval('#results li[data-path]', (ls) => ls.filter((l) => l.offsetParent !== null).map((l) => l.dataset.path));
    assert.deepEqual(shown, order.slice(0, 4).map(([path]) => path));
    await p.page.uncheck('#problems-only');

    // From the summary: Save (again, for another choice), the zip, the filter, the search, the report, the list, and then past it at once.
    await p.page.focus('#summary');
    const stops = [];
    for (let i = 0; i < 7; i++) {
      await p.page.keyboard.press('Tab');
      stops.push(await p.page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
    }
    assert.deepEqual(stops, ['save', 'download', 'problems-only', 'results-search', 'save-report', 'results', 'SUMMARY']);
    // In the list, the arrows move a marked line, and Enter takes its download.
    await p.page.keyboard.press('Shift+Tab');
    const marked = () => p.page.evaluate(() => {
      const list = document.getElementById('results');
      return document.getElementById(list.getAttribute('aria-activedescendant'))?.dataset.path;
    });
    assert.equal(await marked(), 'drop/beasts/junk.m2');
    for (let i = 0; i < 6; i++) await p.page.keyboard.press('ArrowDown');
    assert.equal(await marked(), 'drop/beasts/wolf00.skin');
    const [dl] = await Promise.all([p.page.waitForEvent('download'), p.page.keyboard.press('Enter')]);
    assert.equal(dl.suggestedFilename(), 'wolf00.skin_lk');
    await p.page.keyboard.press('End');
    assert.equal(await marked(), 'drop/cat00.skin');
    assert.deepEqual(p.errors, []);
  });

  // WCAG's contrast of two colours "rgb(r, g, b)".
  function contrast(a, b) {
    const lum = (c) => {
      const [r, g, bl] = c.match(/[0-9.]+/g).slice(0, 3).map((v) => {
        const s = Number(v) / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }

  test('text at 4.5:1 and focus rings at 3:1 in both colour schemes, and no ring clipped', async (t) => {
    const dir = scratch(t);
    const top = mixed(dir);
    const p = await openPage(browser);
    t.after(p.close);
    await p.page.setInputFiles('#folder', top);
    await p.page.click('#save');
    await waitDone(p.page);
    for (const scheme of ['light', 'dark']) {
      await p.page.emulateMedia({colorScheme: scheme});
      // Each text's colour, against the first background behind it that is not transparent.
      const pairs = await p.page.evaluate(() => {
        const behind = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const bg = getComputedStyle(e).backgroundColor;
            if (!/rgba\(.*, 0\)$|transparent/.test(bg)) return bg;
          }
          return 'rgb(255, 255, 255)';
        };
        const texts = ['#summary', '#offer a', '#drop-label', 'label[for="problems-only"]', 'h1', 'code',
          'li[data-status="converted"] > .line .status', 'li[data-status="refused"] > .line .status',
          'li[data-status="passedOver"] > .line .status', 'li[data-status="leftAlone"] > .line .status',
          '#results .path', '#results .reason', '#results .line a'];
        return texts.map((s) => {
          const el = document.querySelector(s);
          return {what: s, fg: getComputedStyle(el).color, bg: behind(el)};
        });
      });
      assert.equal(pairs.length, 13);
      for (const {what, fg, bg} of pairs) {
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= 4.5, `${scheme}: ${what} ${fg} on ${bg}: ${ratio.toFixed(2)}:1`);
      }
      // The ring of each kind of control, as the keyboard brings it, against the page.
      for (const [selector, marked] of [['#pick-files', false], ['#download', false], ['#results', true]]) {
        await p.page.focus('#summary');
        await p.page.evaluate((s) => document.querySelector(s).scrollIntoView(), selector);
        let guard = 0;
        while (!(await p.page.evaluate((s) => document.activeElement === document.querySelector(s), selector)) && guard++ < 40) {
          await p.page.keyboard.press(selector === '#pick-files' ? 'Shift+Tab' : 'Tab');
        }
        const ring = await p.page.evaluate(({s, marked}) => {
          const el = marked ? document.querySelector('#results li.active > .line') : document.querySelector(s);
          const style = getComputedStyle(el);
          const page = getComputedStyle(document.body).backgroundColor;
          // What clips a ring: an ancestor that clips its content or paints only inside itself.
          const clips = [];
          const ringOut = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
          for (let e = el.parentElement; e && ringOut > 0; e = e.parentElement) {
            const a = getComputedStyle(e);
            if (a.overflow !== 'visible' || /paint|strict|content/.test(a.contain) || a.contentVisibility === 'auto') clips.push(e.id || e.tagName);
          }
          return {color: style.outlineColor, lineStyle: style.outlineStyle, width: parseFloat(style.outlineWidth), ringOut, page, clips,
            inside: marked ? el.getBoundingClientRect().left >= el.parentElement.getBoundingClientRect().left : true};
        }, {s: selector, marked});
        assert.equal(ring.lineStyle, 'solid', `${scheme}: ${selector} shows a ring`);
        assert.ok(ring.width >= 2, `${scheme}: ${selector} ring width ${ring.width}`);
        assert.ok(contrast(ring.color, ring.page) >= 3, `${scheme}: ${selector} ring ${ring.color} on ${ring.page}`);
        assert.deepEqual(ring.clips, [], `${scheme}: ${selector}'s ring is clipped by ${ring.clips}`);
        if (marked) assert.ok(ring.ringOut <= 0 && ring.inside, `${scheme}: the marked line's ring is drawn inside it`);
      }
    }
  });
});

test('picking a folder of 6,000 files never holds the page\'s thread more than 200 ms, to the end of the run', async (t) => {
  const dir = scratch(t);
  fixture(join(dir, 'tiny.m2'), 1024, 0, 1, 512);
  const model = readFileSync(join(dir, 'tiny.m2')).toString('base64');
  const skin = readFileSync(join(dir, 'tiny00.skin')).toString('base64');
  const {page} = await openServed(t, browser, {canSave: false});
  // 3,000 models and their skins in 30 folders of the private file system.
  await page.evaluate(async ({model, skin}) => {
    const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const top = await (await navigator.storage.getDirectory()).getDirectoryHandle('six', {create: true});
    const put = async (folder, name, data) => {
      const w = await (await folder.getFileHandle(name, {create: true})).createWritable();
      await w.write(data);
      await w.close();
    };
    const m = bytes(model);
    const s = bytes(skin);
    for (let f = 0; f < 30; f++) {
      const folder = await top.getDirectoryHandle(`f${f}`, {create: true});
      const writes = [];
      for (let i = f; i < 3000; i += 30) writes.push(put(folder, `m${i}.m2`, m), put(folder, `m${i}00.skin`, s));
      await Promise.all(writes);
    }
    window.m2lkPickedFolder = 'six';
  }, {model, skin});
  // Until the summary says the run is over; reading the lines back is the test's own work.
  const {longest, ticks} = await longestGap(page, async () => {
    await page.click('#pick-folder');
    await page.click('#save');
    await waitEnd(page, 300_000);
  });
  const lines = await results(page);
  t.diagnostic(`longest gap of the page's 10 ms timer: ${longest.toFixed(0)} ms over ${ticks} ticks`);
  assert.equal(lines.length, 6000);
  assert.ok(lines.every((l) => l.status === 'converted' && l.path.startsWith('six/f')));
  assert.match(await page.textContent('#summary'), /converted 3,000 models and 3,000 skins/);
  assert.ok(ticks > 10);
  assert.ok(longest <= 200, `the main thread was held ${longest.toFixed(0)} ms`);
});

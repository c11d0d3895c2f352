// The page's patch archive (patch-Z.MPQ) against m2lk-batch --mpq run
// natively on the same tree: saved into a picked file and offered as a
// download, byte for byte the same archive; refused before any conversion
// where a download could not hold it; and a picked file left as it was
// when the archive cannot be written whole.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {cpSync, mkdirSync, readFileSync, statSync, truncateSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {unzipSync} from 'fflate';
import {archiveLayout, makeArchive} from 'm2lk';
import {fileSink, patchLayout, writePatch} from '../src/archive.js';
import {
  downloadOffer, filesUnder, fixture, largestFile, largeSkinTree, launch, launchPersistent, nativeTool, openPage, openServed, opfsFiles, results,
  sameBytes, saveSampled, scratch, waitDone,
} from './support.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// m2lk-batch in `cwd` with `args`; fails the test unless it succeeds.
function batch(cwd, ...args) {
  const r = spawnSync(nativeTool('m2lk-batch'), ['-j', '2', ...args], {cwd, encoding: 'utf8'});
  assert.equal(r.status, 0, r.stderr);
  return r;
}

// A mixed tree under dir/in/top: models with skins in folders with names
// beyond ASCII, an lk model with a skin (passed over with it), and a file
// of another kind (which the page leaves alone). Returns the tree and the
// archive m2lk-batch makes of it with the page's names: the folder's own
// name kept (-R), and only the conversions in it (--converted-only), as the
// page's zip with the inputs' own names holds them.
function mixedTree(dir) {
  const top = join(dir, 'in', 'top');
  mkdirSync(join(top, 'dïr 狼'), {recursive: true});
  mkdirSync(join(top, 'sub'));
  fixture(join(top, 'dïr 狼', 'ëlf.m2'), 40 * 1024, 2, 2, 16 * 1024);
  fixture(join(top, 'wolf.m2'), 64 * 1024, 0, 1, 32 * 1024);
  fixture(join(top, 'sub', 'bear.m2'), 24 * 1024, 1, 3);
  fixture(join(top, 'sub', 'lk.m2'), 8 * 1024, 0, 1);
  const lk = readFileSync(join(top, 'sub', 'lk.m2'));
  lk.writeUInt32LE(264, 4);
  writeFileSync(join(top, 'sub', 'lk.m2'), lk);
  writeFileSync(join(top, 'notes.txt'), 'notes');
  const native = join(dir, 'native');
  cpSync(join(dir, 'in'), native, {recursive: true});
  batch(native, '--mpq', join(dir, 'native.MPQ'), '-R', 'top');
  return {top, native, expected: readFileSync(join(dir, 'native.MPQ'))};
}

const want = [
  ['top/dïr 狼/ëlf.m2', 'converted'], ['top/dïr 狼/ëlf00.skin', 'converted'], ['top/dïr 狼/ëlf01.skin', 'converted'],
  ['top/notes.txt', 'copied'], ['top/sub/bear.m2', 'converted'], ['top/sub/bear00.skin', 'converted'], ['top/sub/bear01.skin', 'converted'],
  ['top/sub/bear02.skin', 'converted'], ['top/sub/lk.m2', 'copied'], ['top/sub/lk00.skin', 'copied'],
  ['top/wolf.m2', 'converted'], ['top/wolf00.skin', 'converted'],
];
const sorted = (lines) => lines.map((l) => [l.path, l.status]).sort((a, b) => (a[0] < b[0] ? -1 : 1));

describe('the patch archive is the one m2lk-batch --mpq writes', () => {
  test('saved into a picked file, as it converts', async (t) => {
    const dir = scratch(t);
    const {top, native, expected} = mixedTree(dir);
    // And the npm package's makeArchive of the --into tree makes it too.
    batch(native, '--into', join(dir, 'tree'), '-R', 'top');
    const tree = [...filesUnder(join(dir, 'tree'))].map(([name, bytes]) => ({name, bytes}));
    assert.ok(Buffer.from(makeArchive(tree)).equals(expected), 'makeArchive of the --into tree');

    const {page, errors} = await openServed(t, browser);
    await page.check('#patch-archive');
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    assert.equal(await page.textContent('#save'), 'Convert and save patch-Z.MPQ…');
    assert.match(await page.textContent('#summary'), /^Ready: 4 models and 7 skins, about [0-9.]+ KiB of outputs\. Pick where to save them as one patch archive/);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(sorted(lines), want);
    assert.equal(await page.evaluate(() => window.savedAs), 'patch-Z.MPQ');
    // Every file in it counted, the copies too, as m2lk-batch counts an archive's files.
    assert.equal(await page.textContent('#offer'), 'Saved 12 files in one patch archive as patch-Z.MPQ.');
    const saved = await opfsFiles(page);
    assert.deepEqual([...saved.keys()], ['patch-Z.MPQ']);
    assert.ok(saved.get('patch-Z.MPQ').equals(expected), 'the saved archive is the native one, byte for byte');
    assert.deepEqual(errors, []);
  });

  test('saved after a pick with the folder picker, its counts and words those of what was saved; Save again makes the zip of the same picks', async (t) => {
    const dir = scratch(t);
    const {top, native, expected} = mixedTree(dir);
    // An animation file and a texture, which the patch holds as copies.
    for (const [name, bytes] of [['wolf0000-00.anim', 'an animation'], ['wolf.blp', 'a texture']]) {
      writeFileSync(join(top, name), bytes);
      writeFileSync(join(native, 'top', name), bytes);
    }
    batch(native, '--mpq', join(dir, 'native-more.MPQ'), '-R', 'top');
    const more = readFileSync(join(dir, 'native-more.MPQ'));
    assert.ok(!more.equals(expected));
    // The folder picker answers with top, in the private file system.
    const opfs = Object.fromEntries([...filesUnder(top)].map(([path, bytes]) => [`top/${path}`, bytes]));
    const {page, errors} = await openServed(t, browser, {opfs});
    await page.evaluate(() => (window.m2lkPickedFolder = 'top'));
    await page.check('#patch-archive');
    await page.click('#pick-folder');
    await page.waitForSelector('#save:not([disabled])');
    assert.match((await page.textContent('#inputs-list')), /^top\/: 14 files, [0-9.]+ KiB$/);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.deepEqual(sorted(lines), [...want, ['top/wolf.blp', 'copied'], ['top/wolf0000-00.anim', 'copied']].sort((a, b) => (a[0] < b[0] ? -1 : 1)));
    const saved = await opfsFiles(page);
    assert.ok(saved.get('patch-Z.MPQ').equals(more), 'the saved archive is m2lk-batch --mpq\'s, byte for byte');
    // The words are those of what was saved: every file in the patch, and nothing "left alone" that went in.
    assert.match(await page.textContent('#summary'), /^Done in [0-9.]+ s: converted 3 models and 6 skins \([0-9.]+ MiB\), 5 other files copied\.$/);
    assert.equal(await page.textContent('#offer'), 'Saved 14 files in one patch archive as patch-Z.MPQ.');

    // Save again, for another choice over the same picks.
    await page.check('#choice-zip');
    assert.equal(await page.isDisabled('#save'), false);
    await page.click('#save');
    await page.waitForFunction(() => /^Saved 9 outputs in one zip/.test(document.getElementById('offer').textContent));
    // Its m2lk outputs, the lk model passed over with its skin, none written out of turn.
    const zip = unzipSync((await opfsFiles(page)).get('m2lk-outputs.zip'));
    batch(native, '--', 'top');
    const nativeOutputs = filesUnder(native, (name) => name.endsWith('_lk'));
    assert.deepEqual(Object.keys(zip).sort(), [...nativeOutputs.keys()].sort());
    for (const [name, bytes] of nativeOutputs) assert.ok(Buffer.from(zip[name]).equals(bytes), `${name}: the native output`);
    assert.deepEqual(errors, []);
  });

  test('offered as a download where no file can be written, and the zip again when the option is off', async (t) => {
    const dir = scratch(t);
    const {top, expected} = mixedTree(dir);
    const p = await openPage(browser);
    t.after(p.close);
    await p.page.check('#patch-archive');
    const lines = await (async () => {
      await p.page.setInputFiles('#folder', top);
      await p.page.click('#save');
      return waitDone(p.page);
    })();
    assert.deepEqual(sorted(lines), want);
    const got = await downloadOffer(p.page);
    assert.equal(got.name, 'patch-Z.MPQ');
    assert.ok(got.bytes.equals(expected), 'the downloaded archive is the native one, byte for byte');
    assert.match(await p.page.textContent('#offer'), /^Download 12 files as patch-Z\.MPQ \([0-9.]+ KiB, a patch archive/);

    await p.page.check('#choice-zip');
    await p.page.waitForSelector('#offer a#download[download$=".zip"]');
    await p.page.check('#patch-archive');
    await p.page.waitForSelector('#offer a#download[download="patch-Z.MPQ"]');
    assert.ok((await downloadOffer(p.page)).bytes.equals(expected), 'asked again, the same archive');
    assert.deepEqual(p.errors, []);
  });
});

// Counts, in the page's worker, the bytes read from Blobs (the inputs and
// the older patch), and says how many on the console once the run is done.
const countReads = `{
  const read = Blob.prototype.arrayBuffer;
  let bytes = 0;
  Blob.prototype.arrayBuffer = function () {
    bytes += this.size;
    return read.call(this);
  };
  const post = self.postMessage.bind(self);
  self.postMessage = (message, ...rest) => {
    if (message?.type === 'done') console.log('m2lk-test read ' + bytes);
    return post(message, ...rest);
  };
}`;

describe('a patch added to an older one', () => {
  test('saved into a picked file as it converts, stored and compressed: m2lk-batch --mpq FILE -R\'s over the same older patch, which is never read whole', async (t) => {
    const dir = scratch(t);
    const {top, native, expected: alone} = mixedTree(dir);
    // The older patch, compressed: a file the new tree replaces (its name in
    // another case), and several entries it carries, one of 8 MiB that does
    // not shrink, beside and between the new tree's names.
    const old = join(dir, 'old');
    mkdirSync(join(old, 'top', 'sub'), {recursive: true});
    mkdirSync(join(old, 'top', 'zz'), {recursive: true});
    writeFileSync(join(old, 'top', 'NOTES.TXT'), 'older notes '.repeat(3000));
    writeFileSync(join(old, 'top', 'sub', 'kept.txt'), 'kept from the older patch '.repeat(400));
    writeFileSync(join(old, 'top', 'a.txt'), 'first in the archive '.repeat(50));
    const big = Buffer.alloc(8 * 2 ** 20);
    for (let i = 0, x = 1; i < big.length; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      big[i] = x >>> 24;
    }
    writeFileSync(join(old, 'top', 'sub', 'big.blp'), big);
    writeFileSync(join(old, 'top', 'zz', 'last.txt'), 'last in the archive '.repeat(90));
    batch(old, '--mpq', join(dir, 'older.MPQ'), '--compress', '-R', 'top');
    const older = readFileSync(join(dir, 'older.MPQ'));
    for (const compress of [false, true]) {
      await t.test(compress ? 'compressed' : 'stored', async (t) => {
        const expectedPath = join(dir, `native-${compress}.MPQ`);
        writeFileSync(expectedPath, older);
        const told = batch(native, '--json', '-j', '1', '--mpq', expectedPath, ...(compress ? ['--compress'] : []), '-R', 'top').stdout;
        const expected = readFileSync(expectedPath);
        const {page, errors} = await openServed(t, browser, {workerPrelude: countReads});
        let read = null;
        page.on('console', (m) => {
          const found = /^m2lk-test read ([0-9]+)$/.exec(m.text());
          if (found) read = Number(found[1]);
        });
        await page.check('#patch-archive');
        if (compress) await page.check('#compress');
        await page.setInputFiles('#older-file', join(dir, 'older.MPQ'));
        await page.setInputFiles('#folder', top);
        await page.click('#save');
        const lines = await waitDone(page);
        assert.deepEqual(sorted(lines), want);
        const saved = await opfsFiles(page);
        assert.deepEqual([...saved.keys()], ['patch-Z.MPQ']);
        assert.ok(saved.get('patch-Z.MPQ').equals(expected), 'the saved archive is the native one, byte for byte');
        // Its entries: the new tree's, and the older patch's four but the file replaced.
        assert.equal(expected.readUInt32LE(28), alone.readUInt32LE(28) + 4);
        assert.ok(read !== null, 'the worker told what it read');
        t.diagnostic(`the worker read ${read} bytes; the older patch is ${older.length}`);
        assert.ok(read < 2 ** 20, `the worker read ${read} bytes (the older patch is ${older.length})`);
        // The report: the command's lines, the older patch's entries among
        // them, it named as the page had it (older.MPQ, into patch-Z.MPQ).
        await page.click('#save-report');
        await page.waitForFunction(() => window.savedAs === 'm2lk-report.jsonl');
        let report;
        // While it is written, the browser's swap file for it may come and go under the walk.
        for (let i = 0; i < 50 && !report; i++) report = (await opfsFiles(page).catch(() => new Map())).get('m2lk-report.jsonl')?.toString('utf8');
        const path = JSON.stringify(expectedPath);
        const nativeReport = told.replaceAll(`"input":${path}`, '"input":"older.MPQ"').replace(`"output":${path}`, '"output":"patch-Z.MPQ"');
        assert.match(nativeReport, /"input":"older.MPQ","output":"top\\\\zz\\\\last.txt","kind":"entry","status":"carried-over"/);
        assert.equal(report, nativeReport);
        assert.deepEqual(errors, []);
      });
    }
  });

  test('a file that is no archive, picked as the patch to add to, is refused at once, in words naming it, before any save picker', async (t) => {
    const dir = scratch(t);
    const {top, expected} = mixedTree(dir);
    writeFileSync(join(dir, 'older.MPQ'), 'not an archive at all, '.repeat(20));
    const kept = Buffer.from('the picked file, as it was');
    const {page, errors} = await openServed(t, browser, {opfs: {'patch-Z.MPQ': kept}});
    await page.check('#patch-archive');
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    await page.setInputFiles('#older-file', join(dir, 'older.MPQ'));
    await page.waitForFunction(() => document.getElementById('notice').textContent !== '');
    assert.equal(
      await page.textContent('#notice'),
      'Not taken as the patch to add to: older.MPQ cannot be read as a patch archive: not an MPQ archive (no MPQ signature at its start).',
    );
    assert.deepEqual([await page.textContent('#older-name'), await page.isHidden('#older-remove')], ['', true]);
    // Nothing was asked where to save, and nothing written.
    assert.equal(await page.evaluate(() => window.savedAs), undefined);
    assert.ok((await opfsFiles(page)).get('patch-Z.MPQ').equals(kept), 'the picked file, as it was');
    // Save then makes the patch of the tree alone.
    await page.click('#save');
    assert.deepEqual(sorted(await waitDone(page)), want);
    assert.ok((await opfsFiles(page)).get('patch-Z.MPQ').equals(expected), 'the patch of the tree alone, m2lk-batch --mpq\'s');
    assert.deepEqual(errors, []);
  });
});

describe('when the archive cannot be had whole', () => {
  test('where no file can be written, an archive past the download limit is refused before any conversion', async (t) => {
    const dir = scratch(t);
    // No cameras: every output is its input's size, so the archive's size is known exactly.
    fixture(join(dir, 'wolf.m2'), 48 * 1024, 0, 2, 20 * 1024);
    const names = ['wolf.m2', 'wolf00.skin', 'wolf01.skin'];
    const exact = archiveLayout(names.map((name) => ({name, size: readFileSync(join(dir, name)).length}))).size;
    for (const [limit, taken] of [[exact - 1, false], [exact, true]]) {
      const p = await openPage(browser, {settings: {downloadLimit: limit}});
      t.after(p.close);
      await p.page.check('#patch-archive');
      await p.page.setInputFiles('#files', names.map((n) => join(dir, n)));
      if (!taken) {
        await p.page.waitForFunction(() => /^Not converted: /.test(document.getElementById('summary').textContent));
        const said = await p.page.textContent('#summary');
        assert.match(said, /^Not converted: patch-Z\.MPQ would come to 8[0-9]\.[0-9] KiB, more than this page can offer as a download in this browser \(8[0-9]\.[0-9] KiB\)/);
        assert.match(said, /open this page in a Chromium-based browser \(Chrome, Edge\), where it writes the archive straight to a file you pick/);
        assert.deepEqual(await results(p.page), []);
        assert.equal(await p.page.textContent('#offer'), '');
        // Said in the run's status line; the focus stays on the choice the person made.
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'patch-archive');
      } else {
        await p.page.click('#save');
        const lines = await waitDone(p.page);
        assert.equal(lines.filter((l) => l.status === 'converted').length, 3);
        const got = await downloadOffer(p.page);
        assert.equal(got.bytes.length, exact, 'the archive is as large as the plan said');
      }
    }
  });

  test('an archive of 4 GiB or more is refused, once each file is judged by its head, before anything is written', async (t) => {
    const dir = scratch(t);
    // A model and two skins of 1.5 GiB each, sparse: heads that convert, 4.5 GiB of outputs.
    fixture(join(dir, 'big.m2'), 4096, 0, 2, 4096);
    const names = ['big.m2', 'big00.skin', 'big01.skin'];
    for (const name of names) truncateSync(join(dir, name), 1.5 * 2 ** 30);
    let reason;
    assert.throws(() => archiveLayout(names.map((name) => ({name, size: 1.5 * 2 ** 30}))), (e) => ((reason = e.reason), /^too large: /.test(reason)));
    const older = Buffer.from('an older archive');
    const {page, errors} = await openServed(t, browser, {opfs: {'patch-Z.MPQ': older}});
    await page.check('#patch-archive');
    await page.setInputFiles('#files', names.map((n) => join(dir, n)));
    await page.click('#save');
    await page.waitForFunction(() => /^Not converted: /.test(document.getElementById('summary').textContent));
    assert.equal(await page.textContent('#summary'), `Not converted: patch-Z.MPQ cannot be made of these files: ${reason}.`);
    assert.deepEqual(await results(page), []);
    assert.equal(await page.isHidden('#cancel'), true);
    const saved = await opfsFiles(page);
    assert.deepEqual([...saved.keys()], ['patch-Z.MPQ']);
    assert.ok(saved.get('patch-Z.MPQ').equals(older), 'the older archive, as it was');
    assert.deepEqual(errors, []);
  });

  test('a picked file that cannot be written whole is left as it was, and nothing converted is said to be saved', async (t) => {
    const dir = scratch(t);
    const {top} = mixedTree(dir);
    const older = Buffer.from('an older archive');
    // The third write fails, as on a full disk: the archive is part written.
    const {page} = await openServed(t, browser, {
      opfs: {'patch-Z.MPQ': older},
      workerPrelude: `{
        const write = FileSystemWritableFileStream.prototype.write;
        let writes = 0;
        FileSystemWritableFileStream.prototype.write = async function (data) {
          if (++writes === 3) throw new DOMException('no room left', 'QuotaExceededError');
          return write.call(this, data);
        };
      }`,
    });
    await page.check('#patch-archive');
    await page.setInputFiles('#folder', top);
    await page.click('#save');
    const lines = await waitDone(page);
    assert.match(await page.textContent('#summary'), /^Stopped after [0-9.]+ s: patch-Z\.MPQ could not be written \(no room left\)/);
    assert.ok(lines.every((l) => l.status !== 'converted'), JSON.stringify(lines));
    assert.ok(lines.some((l) => /^converted, but not saved: cannot write patch-Z\.MPQ: no room left$/.test(l.reason)));
    const saved = await opfsFiles(page);
    assert.deepEqual([...saved.keys()], ['patch-Z.MPQ']);
    assert.ok(saved.get('patch-Z.MPQ').equals(older), 'the older archive, as it was');
  });
});

describe('names the archive cannot hold', () => {
  test('inputs whose names differ only in case: the first in byte order kept, the others left out, as m2lk-batch --mpq does', async (t) => {
    const dir = scratch(t);
    const top = join(dir, 'in', 'top');
    mkdirSync(top, {recursive: true});
    fixture(join(top, 'Wolf.m2'), 20 * 1024, 0, 1);
    fixture(join(top, 'wolf.m2'), 10 * 1024, 1, 1);
    fixture(join(top, 'bear.m2'), 5 * 1024, 0, 0);
    const native = join(dir, 'native');
    cpSync(join(dir, 'in'), native, {recursive: true});
    const r = spawnSync(nativeTool('m2lk-batch'), ['--mpq', join(dir, 'native.MPQ'), '--converted-only', '-R', 'top'], {cwd: native, encoding: 'utf8'});
    assert.equal(r.status, 1, 'the command fails for the name it leaves out');
    const expected = readFileSync(join(dir, 'native.MPQ'));
    const reason = (name) => `one name in the archive with top\\${name} (an archive tells names apart without regard to ASCII case, and takes / as \\)`;

    // Into a picked file: the files left out are refused, with the reason.
    const saved = await openServed(t, browser);
    await saved.page.check('#patch-archive');
    await saved.page.setInputFiles('#folder', top);
    await saved.page.click('#save');
    const lines = await waitDone(saved.page);
    assert.deepEqual(sorted(lines), [
      ['top/Wolf.m2', 'converted'], ['top/Wolf00.skin', 'converted'], ['top/bear.m2', 'converted'],
      ['top/wolf.m2', 'refused'], ['top/wolf00.skin', 'refused'],
    ]);
    const byPath = new Map(lines.map((l) => [l.path, l.reason]));
    assert.equal(byPath.get('top/wolf.m2'), `not in patch-Z.MPQ: ${reason('Wolf.m2')}`);
    assert.equal(byPath.get('top/wolf00.skin'), `not in patch-Z.MPQ: ${reason('Wolf00.skin')}`);
    assert.ok((await opfsFiles(saved.page)).get('patch-Z.MPQ').equals(expected), 'the saved archive is the native one');

    // As a download: every file converted (the zip holds them all), the archive leaves them out and says so.
    const offered = await openServed(t, browser, {canSave: false});
    await offered.page.check('#patch-archive');
    await offered.page.setInputFiles('#folder', top);
    await offered.page.click('#save');
    assert.ok((await waitDone(offered.page)).every((l) => l.status === 'converted'));
    const got = await downloadOffer(offered.page);
    assert.ok(got.bytes.equals(expected), 'the downloaded archive is the native one');
    assert.equal(
      await offered.page.textContent('#offer'),
      `Download 3 files as patch-Z.MPQ (${(expected.length / 1024).toFixed(1)} KiB, a patch archive for the lk client's Data folder)` +
        `. Left out of it: top/wolf.m2: ${reason('Wolf.m2')}; top/wolf00.skin: ${reason('Wolf00.skin')}.`,
    );
  });
});

describe('a skin named as a model\'s companion skin in another case', () => {
  test('W00.SKIN beside w00.skin: a failure of its own in the patch and the tree\'s zip, never packed, as with m2lk-batch --mpq and --into; left alone under m2lk\'s names, as beside the inputs', async (t) => {
    const dir = scratch(t);
    const top = join(dir, 'in', 'top');
    mkdirSync(top, {recursive: true});
    fixture(join(top, 'w.m2'), 16 * 1024, 0, 1, 4096);
    // Another skin's bytes under the companion's name in upper case: packed
    // in its place, the archive would hold the wrong skin.
    writeFileSync(join(top, 'W00.SKIN'), Buffer.alloc(5000, 9));
    const native = join(dir, 'native');
    cpSync(join(dir, 'in'), native, {recursive: true});
    const run = (...args) => spawnSync(nativeTool('m2lk-batch'), ['--json', ...args], {cwd: native, encoding: 'utf8'});
    const mpq = run('--mpq', join(dir, 'native.MPQ'), '-R', 'top');
    const into = run('--into', join(dir, 'tree'), '-R', 'top');
    const failedLines = (r) => r.stdout.trim().split('\n').map((l) => JSON.parse(l)).filter((l) => l.status === 'failed');
    for (const r of [mpq, into]) {
      assert.equal(r.status, 1, 'the command fails for the file it leaves out');
      assert.deepEqual(failedLines(r).map((l) => l.input), ['top/W00.SKIN']);
    }
    const reason = failedLines(mpq)[0].reason;
    assert.match(reason, /^its name differs only in case from the companion skin w00\.skin beside it/);
    assert.deepEqual([...filesUnder(join(dir, 'tree')).keys()].sort(), ['top/w.m2', 'top/w00.skin']);
    const {page, errors} = await openServed(t, browser);
    await page.setInputFiles('#folder', top);
    await page.waitForSelector('#save:not([disabled])');
    const want = [['top/W00.SKIN', 'refused'], ['top/w.m2', 'converted'], ['top/w00.skin', 'converted']];
    // Each run's own words in the offer, once it is done (a Save again shows
    // the last run's summary until the new run starts).
    const saved = async (offer) => {
      await page.waitForFunction((offer) => document.getElementById('offer').textContent === offer, offer);
      return waitDone(page);
    };
    const failure = async (offer) => {
      const lines = await saved(offer);
      assert.deepEqual(sorted(lines), want);
      const line = lines.find((l) => l.path === 'top/W00.SKIN');
      assert.equal(line.words, 'Refused, a model\'s skin in another case: ');
      assert.equal(line.reason, reason);
      assert.equal(line.download, null);
      assert.match(await page.textContent('#summary'), /^Done in [0-9.]+ s: converted 1 model and 1 skin \([0-9.]+ MiB\), 1 refused\.$/);
    };

    // The patch: m2lk-batch --mpq's, without the variant.
    await page.check('#patch-archive');
    await page.click('#save');
    await failure('Saved 2 files in one patch archive as patch-Z.MPQ.');
    assert.ok((await opfsFiles(page)).get('patch-Z.MPQ').equals(readFileSync(join(dir, 'native.MPQ'))), 'the patch is m2lk-batch --mpq\'s');

    // The tree's zip: what --into writes, and nothing more.
    await page.check('#original-names');
    await page.click('#save');
    await failure('Saved 2 files in one zip as m2lk-lk-tree.zip.');
    const tree = unzipSync((await opfsFiles(page)).get('m2lk-lk-tree.zip'));
    const expected = filesUnder(join(dir, 'tree'));
    assert.deepEqual(Object.keys(tree).sort(), [...expected.keys()].sort());
    for (const [name, bytes] of expected) assert.ok(Buffer.from(tree[name]).equals(bytes), `${name}: the --into tree's bytes`);

    // m2lk's names: left alone, with no line, as m2lk-batch leaves it beside the inputs.
    const beside = run('--', 'top');
    assert.equal(beside.status, 0, beside.stderr);
    assert.deepEqual(beside.stdout.trim().split('\n').map((l) => JSON.parse(l).input).sort(), ['top/w.m2', 'top/w00.skin']);
    await page.check('#choice-zip');
    await page.click('#save');
    const lines = await saved('Saved 2 outputs in one zip as m2lk-outputs.zip.');
    assert.deepEqual(sorted(lines), want.slice(1));
    assert.match(await page.textContent('#summary'), /^Done in [0-9.]+ s: converted 1 model and 1 skin \([0-9.]+ MiB\), 1 skin named as a model's skin in another case left alone\.$/);
    const zip = unzipSync((await opfsFiles(page)).get('m2lk-outputs.zip'));
    const outputs = filesUnder(native, (name) => name.endsWith('_lk'));
    assert.deepEqual(Object.keys(zip).sort(), [...outputs.keys()].sort());
    for (const [name, bytes] of outputs) assert.ok(Buffer.from(zip[name]).equals(bytes), `${name}: the native output`);
    assert.deepEqual(errors, []);
  });
});

test('a picked file\'s sink holds at most about a MiB of small writes before it hands them on', async () => {
  const chunks = [];
  const sink = fileSink({write: async (c) => chunks.push(c.length), close: async () => chunks.push('closed'), abort: async () => {}});
  // The patch archive of 400 files of 10 KiB: every one a small write.
  const files = Array.from({length: 400}, (_, i) => ({name: `f/${i}.blp`, size: 10 * 1024, bytes: async () => new Uint8Array(10 * 1024).fill(i)}));
  const layout = patchLayout(files).layout;
  await writePatch(files, sink);
  assert.equal(chunks.at(-1), 'closed');
  const sizes = chunks.slice(0, -1);
  assert.equal(sizes.reduce((a, b) => a + b, 0), layout.size);
  assert.ok(sizes.length >= 3, `${sizes.length} writes`);
  assert.ok(sizes.every((n) => n < 2 ** 20 + 64 * 1024), `writes of ${Math.max(...sizes)} bytes`);
});

test('a patch archive cancelled midway is not kept: the picked file is left as it was, and no line says converted', async (t) => {
  const dir = scratch(t);
  const top = join(dir, 'top');
  mkdirSync(top);
  fixture(join(top, 'm0.m2'), 8 * 1024, 1, 1, 4 * 1024);
  for (let i = 1; i < 60; i++) {
    cpSync(join(top, 'm0.m2'), join(top, `m${i}.m2`));
    cpSync(join(top, 'm000.skin'), join(top, `m${i}00.skin`));
  }
  const older = Buffer.from('an older archive');
  // Every read of a file is slowed, so that a cancel lands in the middle.
  const {page} = await openServed(t, browser, {
    opfs: {'patch-Z.MPQ': older},
    workerPrelude: `{
      const read = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = async function () {
        await new Promise((resolve) => setTimeout(resolve, 15));
        return read.call(this);
      };
    }`,
  });
  await page.check('#patch-archive');
  await page.setInputFiles('#folder', top);
  await page.click('#save');
  await page.waitForFunction(() => /^([5-9]|[1-9][0-9]+) of /.test(document.getElementById('progress').textContent));
  await page.click('#cancel');
  const lines = await waitDone(page);
  assert.match(await page.textContent('#summary'), /^Cancelled after [0-9.]+ s: nothing was saved, and patch-Z\.MPQ is left as it was \(an archive is kept whole or not at all\), 120 files not converted\.$/);
  assert.equal(lines.length, 120);
  assert.ok(lines.every((l) => l.status === 'cancelled' && l.download === null), JSON.stringify(lines));
  assert.ok(lines.filter((l) => /^the run was cancelled before patch-Z\.MPQ was whole/.test(l.reason)).length >= 5);
  assert.equal(await page.textContent('#offer'), '');
  const saved = await opfsFiles(page);
  assert.deepEqual([...saved.keys()], ['patch-Z.MPQ']);
  assert.ok(saved.get('patch-Z.MPQ').equals(older), 'the older archive, as it was');
});

test('2.3 GiB of outputs saved as patch-Z.MPQ into a picked file: the native archive, and the browser\'s memory under 1 GiB throughout', async (t) => {
  const dir = scratch(t);
  // 36 models, each with one skin of 64 MiB (the same bytes under other names).
  const count = 36;
  const top = largeSkinTree(dir, count, 64);
  batch(dir, '--mpq', join(dir, 'native.MPQ'), '--converted-only', '-R', 'top');
  const expected = statSync(join(dir, 'native.MPQ')).size;
  assert.ok(expected > 2 ** 31 + 2 ** 28, `the native archive is ${expected} bytes`);

  const profile = join(dir, 'profile');
  const context = await launchPersistent(profile);
  t.after(() => context.close());
  const {page, errors} = await openServed(t, null, {context});
  await page.check('#patch-archive');
  const {peak, summary} = await saveSampled(page, top);
  t.diagnostic(`${summary}; peak memory of the browser's processes: ${(peak / 2 ** 20).toFixed(0)} MiB`);
  assert.match(summary, new RegExp(`^Done in [0-9.]+ s: converted ${count} models and ${count} skins \\(2[0-9]{3}\\.[0-9] MiB\\)\\.$`));
  assert.deepEqual(errors, []);
  assert.ok(peak > 0 && peak < 2 ** 30, `the browser's processes used ${(peak / 2 ** 20).toFixed(0)} MiB at the peak`);
  await context.close();

  // The archive, in the profile's private file system: its largest file.
  const saved = largestFile(profile);
  assert.equal(saved.size, expected);
  assert.ok(sameBytes(saved.path, 0, join(dir, 'native.MPQ'), expected), 'the saved archive is the native one, byte for byte');
});

// Large runs: a 256 MiB skin converts in the page while its main thread
// keeps answering (a 10 ms timer there never waits more than 200 ms), and a
// tree past 2 GiB is saved into a picked file with the browser's memory
// bounded by its largest file, not the tree.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {spawnSync} from 'node:child_process';
import {createReadStream, mkdirSync, statSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';
import {
  downloadOffer, fixture, largeSkinTree, largestFile, launch, launchPersistent, longestGap, nativeM2lk, nativeTool, openPage, openServed,
  saveSampled, sameBytes, scratch, waitDone, zipEntries,
} from './support.js';

const sha256 = (path) =>
  new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    createReadStream(path).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });

test('a 256 MiB skin converts, and the page\'s timer never lags more than 200 ms meanwhile', async (t) => {
  const dir = scratch(t);
  // A skin made almost only of submesh and texture-unit records.
  fixture(join(dir, 'big.m2'), 4096, 0, 1, 256 * 1024 * 1024);
  nativeM2lk(join(dir, 'big.m2'));
  const expected = await sha256(join(dir, 'big00.skin_lk'));

  const browser = await launch();
  t.after(() => browser.close());
  const p = await openPage(browser);
  const {value: lines, longest, ticks} = await longestGap(p.page, async () => {
    await p.page.setInputFiles('#files', [join(dir, 'big00.skin')]);
    await p.page.click('#save');
    return waitDone(p.page);
  });
  t.diagnostic(`longest gap of the page's 10 ms timer: ${longest.toFixed(0)} ms over ${ticks} ticks`);
  assert.deepEqual(lines.map((l) => [l.path, l.status]), [['big00.skin', 'converted']]);
  assert.ok(ticks > 10, 'the timer ran during the conversion');
  assert.ok(longest <= 200, `the main thread was held ${longest.toFixed(0)} ms`);

  const out = await downloadOffer(p.page);
  assert.equal(out.name, 'big00.skin_lk');
  assert.equal(createHash('sha256').update(out.bytes).digest('hex'), expected);
});

// A tree of `count` models, each with one skin of `skinMiB`, under dir/top;
// and the native outputs of m2lk-batch --into dir/native (the inputs' own names).
function bigTree(dir, count, skinMiB) {
  const top = largeSkinTree(dir, count, skinMiB);
  const native = join(dir, 'native');
  const batch = spawnSync(nativeTool('m2lk-batch'), ['--into', native, '--', top], {encoding: 'utf8'});
  assert.equal(batch.status, 0, batch.stderr);
  return {top, native};
}

test('2.3 GiB of outputs saved into a picked file: every entry native, and the browser\'s memory under 1 GiB throughout', async (t) => {
  const dir = scratch(t);
  const count = 36;
  const {top, native} = bigTree(dir, count, 64);
  const profile = join(dir, 'profile');
  const context = await launchPersistent(profile);
  t.after(() => context.close());
  const {page, errors} = await openServed(t, null, {context});

  const {seconds, peak, summary} = await saveSampled(page, top);
  t.diagnostic(`${summary}; peak memory of the browser's processes: ${(peak / 2 ** 20).toFixed(0)} MiB; ${seconds.toFixed(1)} s`);
  assert.match(summary, new RegExp(`^Done in [0-9.]+ s: converted ${count} models and ${count} skins \\(2[0-9]{3}\\.[0-9] MiB\\)\\.$`));
  assert.deepEqual(errors, []);
  assert.ok(peak > 0, 'memory was sampled');
  assert.ok(peak < 2 ** 30, `the browser's processes used ${(peak / 2 ** 20).toFixed(0)} MiB at the peak`);

  await context.close();
  const zip = largestFile(profile);
  assert.ok(zip.size > 2 ** 31 + 2 ** 28, `the zip is ${zip.size} bytes`);
  const entries = zipEntries(zip.path);
  assert.equal(entries.size, 2 * count);
  for (const [name, entry] of entries) {
    assert.equal(entry.madeBy, (3 << 8) | 20, `${name}: made on Unix`);
    assert.equal(entry.attributes, (0o100644 << 16) >>> 0, `${name}: a file of mode 0644`);
    const expected = join(native, name.replace(/^top\//, '').replace(/_lk$/, ''));
    assert.ok(sameBytes(zip.path, entry.start, expected, entry.size), `${name}: the native output`);
  }
  // And Debian's unzip finds every entry whole (its CRC checked).
  const tested = spawnSync('unzip', ['-tq', zip.path], {encoding: 'utf8'});
  assert.equal(tested.status, 0, tested.stdout + tested.stderr);
});

// Large files whose records are a small part of them, as real ones are: the
// page makes each output of slices of its input and its converted records,
// reads only the records for the patch, and reads each input once, as a
// stream, for a zip's CRC. A model with cameras appended at its end, skins
// of a few records and one of records alone; each save against the native
// program's, byte for byte.
test('large files of slices and converted records: the tree\'s zip and the patch, stored and compressed, are the native ones', async (t) => {
  const dir = scratch(t);
  const top = join(dir, 'top');
  mkdirSync(join(top, 'sub'), {recursive: true});
  fixture(join(top, 'a.m2'), 5 * 2 ** 20 + 7, 3, 2, 9 * 2 ** 20 + 5, 30_000);
  fixture(join(top, 'sub', 'b.m2'), 64 * 1024, 1, 1, 6 * 2 ** 20);
  const native = (...args) => {
    const r = spawnSync(nativeTool('m2lk-batch'), args, {cwd: dir, encoding: 'utf8'});
    assert.equal(r.status, 0, r.stderr);
  };
  native('--into', 'tree', '-R', 'top');
  native('--mpq', 'stored.MPQ', '-R', 'top');
  native('--mpq', 'compressed.MPQ', '--compress', '-R', 'top');
  const saves = [
    ['the tree\'s zip', '#original-names', null],
    ['the patch', '#patch-archive', 'stored.MPQ'],
    ['the compressed patch', '#patch-archive', 'compressed.MPQ', '#compress'],
  ];
  for (const [label, choice, archive, option] of saves) {
    const profile = join(dir, `profile-${choice.slice(1)}${option ? '-c' : ''}`);
    const context = await launchPersistent(profile);
    t.after(() => context.close());
    const {page, errors} = await openServed(t, null, {context});
    await page.check(choice);
    if (option) await page.check(option);
    const {summary} = await saveSampled(page, top);
    assert.match(summary, /^Done in [0-9.]+ s: converted 2 models and 3 skins/, label);
    assert.deepEqual(errors, [], label);
    await context.close();
    const saved = largestFile(profile);
    if (archive) {
      const expected = join(dir, archive);
      assert.equal(saved.size, statSync(expected).size, `${label}: its size`);
      assert.ok(sameBytes(saved.path, 0, expected, saved.size), `${label}: the native archive, byte for byte`);
      continue;
    }
    const entries = zipEntries(saved.path);
    assert.deepEqual([...entries.keys()].sort(), ['top/a.m2', 'top/a00.skin', 'top/a01.skin', 'top/sub/b.m2', 'top/sub/b00.skin'], label);
    for (const [name, entry] of entries) assert.ok(sameBytes(saved.path, entry.start, join(dir, 'tree', name), entry.size), `${label}: ${name}`);
    const tested = spawnSync('unzip', ['-tq', saved.path], {encoding: 'utf8'});
    assert.equal(tested.status, 0, `${label}: every CRC right: ${tested.stdout}${tested.stderr}`);
  }
});

// The results list in Debian's headless Chromium: at 6,000 lines it keeps a
// bounded number of lines in the page, is as tall as the whole list,
// filters, searches and scrolls without holding the page's thread 200 ms,
// and is walked to its last line with the keys; and the page's "Save the
// report" writes what m2lk-batch --json writes of the same files.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {after, before, describe, test} from 'node:test';
import {spawnSync} from 'node:child_process';
import {build} from 'esbuild';
import {fixture, launch, nativeTool, openPage, openServed, opfsFiles, pickFolder, scratch, setVersion, waitEnd, webDir} from './support.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// A page of the results list alone: the page's own markup of it, its
// style, and results.js, whose functions the test calls as page.js does.
async function listPage(t) {
  const html = readFileSync(join(webDir, 'src', 'page.html'), 'utf8');
  const markup = html.slice(html.indexOf('<!-- results -->'), html.indexOf('<!-- /results -->'));
  assert.ok(markup.includes('id="results"'), 'the results markup is marked in page.html');
  const script = await build({
    stdin: {contents: "export * from './results.js';", resolveDir: join(webDir, 'src')},
    bundle: true, write: false, format: 'iife', globalName: 'm2lkResults', logLevel: 'warning',
  });
  const file = join(scratch(t), 'list.html');
  writeFileSync(file, `<!doctype html><html lang="en"><head><meta charset="utf-8"><style>${readFileSync(join(webDir, 'src', 'page.css'), 'utf8')}</style></head>
<body><main>${markup}</main><script>${script.outputFiles[0].text}</script></body></html>`);
  const context = await browser.newContext({viewport: {width: 1000, height: 800}});
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(pathToFileURL(file).href);
  // Every long task of the page's thread from here on, and a frame-gap probe.
  await page.evaluate(() => {
    window.longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longest = Math.max(window.longest, entry.duration);
    }).observe({type: 'longtask', buffered: true});
    window.gap = 0;
    let last = performance.now();
    const tick = (now) => {
      window.gap = Math.max(window.gap, now - last);
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  return {page, errors};
}

// The longest task and frame gap since the last call (ms).
async function held(page) {
  return page.evaluate(() => {
    const seen = {task: window.longest, gap: window.gap};
    window.longest = 0;
    window.gap = 0;
    return seen;
  });
}

describe('6,000 lines', () => {
  test('bounded in the page, the whole list\'s height, quick to filter, search and scroll, walked to its end', async (t) => {
    const {page, errors} = await listPage(t);
    // 2,995 models with a skin each in 30 folders, 10 refused; a skin without
    // its model; 9 textures: 6,000 lines, fed as a run sends them, in
    // batches, and then shown whole at its end.
    await page.evaluate(async () => {
      const {clearResults, showResults, takeResults, walkable} = window.m2lkResults;
      const list = document.getElementById('results');
      walkable(list, {
        problemsOnly: document.getElementById('problems-only'),
        search: document.getElementById('results-search'),
        save: document.getElementById('save-report'),
        count: document.getElementById('results-count'),
        report: () => null,
      });
      clearResults(list);
      const items = [];
      const results = [];
      for (let i = 0; i < 2995; i++) {
        const folder = `top/f${i % 30}/`;
        const model = items.length;
        items.push({path: `${folder}m${i}.m2`, name: `${folder}m${i}.m2`, role: 'model', size: 4096, group: model});
        items.push({path: `${folder}m${i}00.skin`, name: `${folder}m${i}00.skin`, role: 'skin', size: 512, group: model});
        const refused = i % 299 === 7;
        results.push(refused ? {item: model, status: 'refused', reason: 'not an M2 model (no MD20 signature)'} : {item: model, status: 'converted', output: {name: items[model].path, size: 4196, kept: true}});
        results.push(refused ? {item: model + 1, status: 'leftOut', reason: `its model ${items[model].path} is refused`} : {item: model + 1, status: 'converted', output: {name: items[model + 1].path, size: 512, kept: true}});
      }
      items.push({path: 'top/lone/lone00.skin', name: 'top/lone/lone00.skin', role: 'skin', size: 512, group: items.length, orphan: true});
      results.push({item: items.length - 1, status: 'copied', output: {name: 'top/lone/lone00.skin', size: 512}});
      for (let i = 0; i < 9; i++) {
        items.push({path: `top/textures/t${i}.blp`, name: `top/textures/t${i}.blp`, role: 'copy', size: 100, group: items.length});
        results.push({item: items.length - 1, status: 'copied', output: {name: items.at(-1).path, size: 100}});
      }
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const order = results.map((r, i) => i).sort((a, b) => ((a * 7919) % 6000) - ((b * 7919) % 6000));
      for (let at = 0; at < order.length; at += 150) {
        takeResults(list, items, order.slice(at, at + 150).map((i) => results[i]));
        await frame();
      }
      await showResults(list, items, results);
      window.run = {items, results};
    });
    const fed = await held(page);
    t.diagnostic(`fed in batches and shown: longest task ${fed.task.toFixed(0)} ms, longest frame gap ${fed.gap.toFixed(0)} ms`);

    const shape = () => page.evaluate(() => {
      const list = document.getElementById('results');
      const rows = list.querySelectorAll('li[role="treeitem"]');
      return {
        rows: rows.length,
        row: rows[0]?.getBoundingClientRect().height,
        spacer: document.querySelector('#results li.spacer').getBoundingClientRect().height,
        scrollHeight: list.scrollHeight,
        clientHeight: list.clientHeight,
        count: document.getElementById('results-count').textContent,
        saveHidden: document.getElementById('save-report').hidden,
      };
    });
    let s = await shape();
    assert.ok(s.rows > 10 && s.rows < 200, `${s.rows} rows in the page`);
    assert.ok(Math.abs(s.spacer - 6000 * s.row) < 1, `the list is ${s.spacer} px for 6,000 rows of ${s.row} px`);
    assert.ok(Math.abs(s.scrollHeight - 6000 * s.row) < 2, `scrolls ${s.scrollHeight} px`);
    assert.ok(s.clientHeight < 1000, `the list's box is ${s.clientHeight} px`);
    assert.equal(s.count, '6,000 lines');
    assert.equal(s.saveHidden, false, 'the report can be saved once there are results');

    // The problems first, in natural order (f7 before f28), each model with its skin.
    const top = await page.$$eval('#results li[role="treeitem"]', (lis) =>
      lis.sort((a, b) => a.offsetTop - b.offsetTop).slice(0, 2).map((li) => li.querySelector('.line').textContent));
    assert.deepEqual(top, [
      'Refused: top/f0/m2100.m2: not an M2 model (no MD20 signature)',
      'Left out: m210000.skin: its model top/f0/m2100.m2 is refused',
    ]);

    // Only the problems: at once, and back.
    await page.check('#problems-only');
    s = await shape();
    assert.equal(s.count, '20 of 6,000 lines shown');
    assert.equal(s.rows, 20);
    assert.ok(Math.abs(s.spacer - 20 * s.row) < 1);
    const heads = await page.$$eval('#results li[aria-level="1"]', (lis) => lis.sort((a, b) => a.offsetTop - b.offsetTop).map((li) => li.dataset.path));
    assert.deepEqual(heads, ['f0/m2100', 'f1/m1801', 'f2/m1502', 'f3/m1203', 'f4/m904', 'f5/m605', 'f6/m306', 'f7/m7', 'f28/m2698', 'f29/m2399'].map((m) => `top/${m}.m2`));
    await page.uncheck('#problems-only');
    assert.equal((await shape()).count, '6,000 lines');
    const filtered = await held(page);

    // A search, a letter at a time, over paths and reasons in any case.
    await page.focus('#results-search');
    await page.keyboard.type('M12', {delay: 20});
    s = await shape();
    // m12 and m120..m129 and m1200..m1299 models, each with a skin whose name holds it too.
    assert.equal(s.count, `${(1 + 10 + 100) * 2} of 6,000 lines shown`);
    await page.fill('#results-search', 'NO MD20');
    assert.equal((await shape()).count, '10 of 6,000 lines shown');
    await page.fill('#results-search', 'lone00');
    const orphan = await page.$eval('#results li[data-path="top/lone/lone00.skin"] > .line', (el) => el.textContent);
    assert.equal(orphan, 'Copied as it is, a skin without its model: top/lone/lone00.skin (512 bytes)');
    await page.fill('#results-search', '');
    const searched = await held(page);

    // Scrolled through to the end a screen at a time, and back.
    const scrolled = await page.evaluate(async () => {
      const list = document.getElementById('results');
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      let most = 0;
      while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
        list.scrollTop += list.clientHeight;
        await frame();
        most = Math.max(most, list.querySelectorAll('li[role="treeitem"]').length);
      }
      const bottom = [...list.querySelectorAll('li[role="treeitem"]')].some((li) => li.dataset.path === 'top/textures/t8.blp');
      list.scrollTop = 0;
      await frame();
      return {most, bottom};
    });
    assert.ok(scrolled.bottom, 'the last line is drawn at the end');
    assert.ok(scrolled.most < 200, `${scrolled.most} rows in the page while scrolling`);
    const scrolling = await held(page);

    // The keys: one Tab stop, End to the last line, drawn and in view though
    // it was not in the page; Home back; PageDown a screen on.
    await page.focus('#results');
    const active = () => page.evaluate(() => {
      const list = document.getElementById('results');
      const li = document.getElementById(list.getAttribute('aria-activedescendant'));
      if (!li) return null;
      const a = li.getBoundingClientRect();
      const box = list.getBoundingClientRect();
      return {path: li.dataset.path, role: li.getAttribute('role'), inView: a.top >= box.top - 1 && a.bottom <= box.bottom + 1,
        posinset: li.getAttribute('aria-posinset'), setsize: li.getAttribute('aria-setsize'), level: li.getAttribute('aria-level')};
    });
    assert.equal((await active()).path, 'top/f0/m2100.m2');
    await page.keyboard.press('End');
    assert.deepEqual(await active(), {path: 'top/textures/t8.blp', role: 'treeitem', inView: true, posinset: '3005', setsize: '3005', level: '1'});
    await page.keyboard.press('Home');
    assert.equal((await active()).path, 'top/f0/m2100.m2');
    await page.keyboard.press('PageDown');
    const paged = await active();
    assert.ok(paged.inView && paged.path !== 'top/f0/m2100.m2');
    await page.keyboard.press('ArrowLeft');
    assert.equal((await active()).level, '1', 'ArrowLeft goes to the model');
    const walked = await held(page);

    for (const [what, seen] of [['feeding', fed], ['filtering', filtered], ['searching', searched], ['scrolling', scrolling], ['walking', walked]]) {
      t.diagnostic(`${what}: longest task ${seen.task.toFixed(0)} ms, longest frame gap ${seen.gap.toFixed(0)} ms`);
      assert.ok(seen.task < 200, `${what} held the page's thread ${seen.task.toFixed(0)} ms`);
    }
    assert.deepEqual(errors, []);
  });
});

describe('Save the report', () => {
  // A folder of models converted, refused and passed over, one name to escape.
  function folder(dir) {
    const top = join(dir, 'top');
    mkdirSync(join(top, 'beasts'), {recursive: true});
    const models = [['beasts/wolf.m2', 16 * 1024, 1, 2], ['m10.m2', 8 * 1024, 0, 1], ['m2.m2', 8 * 1024, 0, 1], ['lk.m2', 8 * 1024, 0, 1]];
    for (const [path, ...sizes] of models) fixture(join(top, path), ...sizes);
    setVersion(join(top, 'lk.m2'), 264);
    writeFileSync(join(top, 'beasts', 'junk "1".m2'), Buffer.alloc(400, 'x'));
    const native = spawnSync(nativeTool('m2lk-batch'), ['--json', '-j', '1', 'top'], {cwd: dir, encoding: 'utf8'});
    assert.equal(native.status, 1, native.stderr);
    assert.match(native.stdout, /junk \\"1\\"\.m2/);
    return {top, native: native.stdout};
  }

  test('as a download: the lines m2lk-batch --json writes of the same folder', async (t) => {
    const {top, native} = folder(scratch(t));
    const p = await openPage(browser);
    t.after(p.close);
    assert.equal(await p.page.isVisible('#save-report'), false, 'no report before a run');
    await pickFolder(p.page, top);
    const [download] = await Promise.all([p.page.waitForEvent('download'), p.page.click('#save-report')]);
    assert.equal(download.suggestedFilename(), 'm2lk-report.jsonl');
    assert.equal(readFileSync(await download.path(), 'utf8'), native);
    assert.deepEqual(p.errors, []);
  });

  test('into a file picked, where the browser can write one', async (t) => {
    const {top, native} = folder(scratch(t));
    const {page, errors} = await openServed(t, browser);
    await page.setInputFiles('#folder', top);
    await page.click('#save'); // the zip, into a picked file
    await waitEnd(page);
    await page.click('#save-report');
    await page.waitForFunction(() => window.savedAs === 'm2lk-report.jsonl');
    let saved;
    for (let i = 0; i < 50 && !saved; i++) saved = (await opfsFiles(page).catch(() => new Map())).get('m2lk-report.jsonl')?.toString('utf8');
    assert.equal(saved, native);
    assert.deepEqual(errors, []);
  });
});

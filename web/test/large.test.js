// A 256 MiB skin converts in the page while its main thread keeps
// answering: a 10 ms timer there never waits more than 200 ms.
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {createReadStream} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';
import {downloadOffer, fixture, launch, longestGap, nativeM2lk, openPage, scratch, waitDone} from './support.js';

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

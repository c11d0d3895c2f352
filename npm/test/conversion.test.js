// The package against the native m2lk command, on generated models and
// skins: the same output bytes, the same reasons, the same passing over.
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import * as m2lk from '../index.js';
import { buildModel, buildSkin, cataVersion, chunkedSignature, modelWithCamerasAtEnd, put16, put32, wellFormedSkin } from '../support/fixture.js';
import { m2lk as nativeM2lk, run, scratchDir } from '../support/native.js';

// A skin whose records hold every value the rules treat apart: a submesh
// field at 16 of 0 and of 7; texture-unit fields at 2 of 0, 50, 51, 65535.
function skinWithRuleValues(submeshes, units, gap = 16, tail = 40, seed = 2) {
  const shape = wellFormedSkin(submeshes, units, gap, tail, { seed });
  const b = buildSkin(shape);
  for (let i = 0; i < submeshes; i++) put16(b, shape.submeshOffset + 48 * i + 16, i % 2 ? 7 : 0);
  const unitsAt = shape.submeshOffset + 48 * submeshes;
  for (let i = 0; i < units; i++) put16(b, unitsAt + 24 * i + 2, [0, 50, 51, 65535][i % 4]);
  return b;
}

function withCameraLeadingWordZero(model, offset) {
  put32(model, offset, 0);
  return model;
}

const models = [
  ['no cameras, the header alone', buildModel()],
  ['no cameras, with a body', buildModel({ size: 4096, seed: 3 })],
  ['a negative camera count: no cameras', buildModel({ size: 1000, cameraCount: -4, cameraOffset: 12345 })],
  ['one camera at the end', buildModel(modelWithCamerasAtEnd(304 + 116, 1))],
  ['64 cameras at the end', buildModel(modelWithCamerasAtEnd(64 * 1024, 64, { seed: 5 }))],
  ['cameras inside the body', buildModel({ size: 5000, cameraCount: 3, cameraOffset: 1001 })],
  ['a camera table over the header', buildModel({ size: 700, cameraCount: 2, cameraOffset: 0 })],
  ['a camera whose leading word is zero', withCameraLeadingWordZero(buildModel(modelWithCamerasAtEnd(2000, 2)), 2000 - 116)],
  ['version 265, the lowest converted', buildModel(modelWithCamerasAtEnd(1000, 1, { version: 265 }))],
  ['already lk (version 264)', buildModel(modelWithCamerasAtEnd(1000, 1, { version: 264 }))],
  ['an older layout (version 263)', buildModel({ size: 600, version: 263 })],
  ['an older layout (version 0)', buildModel({ size: 600, version: 0 })],
  ['a later layout (version 273)', buildModel({ size: 600, version: cataVersion + 1 })],
  ['a later layout (version 2^32 - 1)', buildModel({ size: 600, version: 0xffffffff })],
  ['the chunked layout (MD21)', buildModel({ size: 600, signature: chunkedSignature })],
  ['no M2 signature', buildModel({ size: 600, signature: 0x464c457f })],
  ['seven bytes', buildModel({ size: 7 })],
  ['empty', new Uint8Array(0)],
  ['shorter than the header', buildModel({ size: 303 })],
  ['a camera table past the end', buildModel({ size: 2000, cameraCount: 3, cameraOffset: 2000 - 2 * 116 })],
  ['a camera offset beyond the file', buildModel({ size: 2000, cameraCount: 1, cameraOffset: 2001 })],
  ['a negative camera offset', buildModel({ size: 2000, cameraCount: 1, cameraOffset: -1 })],
  ['the largest camera count', buildModel({ size: 2000, cameraCount: 0x7fffffff, cameraOffset: 304 })],
];

const goodSkin = skinWithRuleValues(4, 8);

test('models convert as the native m2lk converts them, and are refused for its reasons', async (t) => {
  for (const [name, model] of models) {
    await t.test(name, (t) => {
      const { status, results } = nativeM2lk(t, { 'm.m2': model, 'm00.skin': goodSkin }, 'm.m2');
      const native = results['m.m2'];
      const layout = m2lk.modelLayout(model);
      if (native.output) {
        assert.equal(native.reason, undefined);
        assert.deepEqual(m2lk.convertModel(model), native.output);
        assert.equal(m2lk.convertedSize('model', model.subarray(0, 304), model.length), native.output.length);
        const buffer = new Uint8Array(native.output.length);
        buffer.set(model);
        assert.equal(m2lk.convertInPlace('model', buffer, model.length), native.output.length);
        assert.deepEqual(buffer, native.output);
        assert.equal(layout, 'cata');
      } else {
        const expected = { name: 'M2lkError', reason: native.reason, message: native.reason, passedOver: status === 0, layout };
        assert.throws(() => m2lk.convertModel(model), expected);
        assert.throws(() => m2lk.convertedSize('model', model.subarray(0, 304), model.length), expected);
        assert.throws(() => m2lk.convertInPlace('model', model.slice(), model.length), expected);
      }
      // The native command converts the skin exactly when the package says so.
      assert.equal(Boolean(results['m00.skin'].output), m2lk.convertsCompanionSkins(layout));
    });
  }
});

const skins = [
  ['the header alone', buildSkin()],
  ['submeshes and texture units', goodSkin],
  ['submeshes alone', skinWithRuleValues(5, 0)],
  ['texture units alone', skinWithRuleValues(0, 9)],
  ['records up to the last byte', skinWithRuleValues(3, 4, 0, 0, 7)],
  ['negative counts: no records', buildSkin({ size: 200, submeshCount: -1, textureUnitCount: -100 })],
  ['a converted skin', m2lk.convertSkin(goodSkin)],
  ['1 MiB of records', skinWithRuleValues(10000, 23000, 16, 8, 9)],
  ['empty', new Uint8Array(0)],
  ['shorter than the header', buildSkin({ size: 47 })],
  ['a negative submesh offset', buildSkin({ size: 300, submeshCount: 1, submeshOffset: -48 })],
  ['a submesh offset beyond the file', buildSkin({ size: 300, submeshOffset: 301 })],
  ['records past the end', buildSkin({ size: 300, submeshCount: 2, submeshOffset: 100, textureUnitCount: 3 })],
  ['the largest counts', buildSkin({ size: 300, submeshCount: 0x7fffffff, textureUnitCount: 0x7fffffff })],
];

test('skins convert as the native m2lk converts them, and are refused for its reasons', async (t) => {
  for (const [name, skin] of skins) {
    await t.test(name, (t) => {
      const native = nativeM2lk(t, { 'm.m2': buildModel(), 'm00.skin': skin }, 'm.m2').results['m00.skin'];
      if (native.output) {
        assert.equal(native.reason, undefined);
        assert.deepEqual(m2lk.convertSkin(skin), native.output);
        assert.equal(m2lk.convertedSize('skin', skin.subarray(0, 48), skin.length), skin.length);
        const buffer = skin.slice();
        assert.equal(m2lk.convertInPlace('skin', buffer, skin.length), skin.length);
        assert.deepEqual(buffer, native.output);
      } else if (native.reason === undefined) {
        // Passed over without a word, as m2lk does with an empty skin.
        assert.throws(() => m2lk.convertSkin(skin), { name: 'M2lkError', passedOver: true });
      } else {
        const expected = { name: 'M2lkError', reason: native.reason, passedOver: false };
        assert.throws(() => m2lk.convertSkin(skin), expected);
        assert.throws(() => m2lk.convertedSize('skin', skin, skin.length), expected);
        const buffer = skin.slice();
        assert.throws(() => m2lk.convertInPlace('skin', buffer, skin.length), expected);
        assert.deepEqual(buffer, skin);
      }
    });
  }
});

test('convertedSize needs only the head, and refuses a size over the limit as m2lk does', (t) => {
  // A model of 64 cameras, sized from its header and its size alone.
  const model = buildModel(modelWithCamerasAtEnd(64 * 1024, 64));
  assert.equal(m2lk.convertedSize('model', model.subarray(0, 304), model.length), model.length + 64 * 100);
  // Over 2 GiB: sparse files for the native side, the size alone for the package.
  for (const [kind, head] of [['model', buildModel({ cameraCount: 1, cameraOffset: 2 ** 31 - 116 })], ['skin', buildSkin()]]) {
    const nativeReason = nativeOnSparseFile(t, kind, head.subarray(0, 304), 2 ** 31);
    assert.match(nativeReason, /^too large/);
    assert.throws(() => m2lk.convertedSize(kind, head.subarray(0, 304), 2 ** 31), { name: 'M2lkError', reason: nativeReason });
  }
});

// The reason m2lk gives for a file of `size` bytes that starts with `head`.
function nativeOnSparseFile(t, kind, head, size) {
  const dir = scratchDir(t);
  const name = kind === 'model' ? 'big.m2' : 'big00.skin';
  const fd = openSync(join(dir, name), 'w');
  writeSync(fd, head);
  ftruncateSync(fd, size);
  closeSync(fd);
  if (kind === 'skin') {
    const model = openSync(join(dir, 'big.m2'), 'w');
    writeSync(model, buildModel());
    closeSync(model);
  }
  return run(dir, 'm2lk', ['big.m2']).reasons.get(name);
}

test('a caller\'s mistakes are errors of their own, not refusals', () => {
  const model = buildModel(modelWithCamerasAtEnd(1000, 2));
  assert.throws(() => m2lk.convertModel([1, 2, 3]), TypeError);
  assert.throws(() => m2lk.convertedSize('texture', model, model.length), TypeError);
  assert.throws(() => m2lk.convertedSize('model', model, -1), RangeError);
  // The output needs 200 more bytes than the input has.
  const buffer = model.slice();
  assert.throws(() => m2lk.convertInPlace('model', buffer, model.length), { name: 'RangeError', message: /the buffer holds 1000 bytes, and the converted file 1200/ });
  assert.deepEqual(buffer, model);
  assert.throws(() => m2lk.convertInPlace('model', buffer, 1001), RangeError);
});

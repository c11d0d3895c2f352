// conversionRuns and convertRecords: an output made of the input's own bytes
// and the runs' converted records, each run converted in pieces, is the
// whole-file conversion's, byte for byte; refusals are convertedSize's.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, conversionRuns, convertModel, convertRecords, convertSkin, convertedSize, headSize } from '../index.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';

// The output composed as a caller holding the input as a file makes it:
// the input's bytes between the runs in place, each run's records converted
// `step` records at a time, and the appended runs after the input's end.
function composed(kind, input, step) {
  const head = input.subarray(0, headSize(kind));
  const { size, runs } = conversionRuns(kind, head, input.length);
  const out = new Uint8Array(size);
  out.set(input);
  runs.forEach((run, index) => {
    for (let done = 0; done < run.count; done += step) {
      const n = Math.min(step, run.count - done);
      const from = run.inputOffset + done * run.inSize;
      const records = convertRecords(kind, head, input.length, index, input.slice(from, from + n * run.inSize));
      assert.equal(records.length, n * run.outSize);
      out.set(records, run.outputOffset + done * run.outSize);
    }
  });
  return { out, runs };
}

test('the input\'s bytes and the runs\' converted records make the whole-file conversion\'s output', () => {
  const cases = [
    ['a model with cameras at its end', 'model', buildModel(modelWithCamerasAtEnd(9000, 12, { seed: 5 })), convertModel],
    ['a model with cameras in its middle', 'model', buildModel({ size: 6000, cameraCount: 3, cameraOffset: 1000, seed: 3 }), convertModel],
    ['a model of its header alone', 'model', buildModel(), convertModel],
    ['a skin with both kinds of records', 'skin', buildSkin({ ...wellFormedSkin(70, 130, 16, 5), seed: 4 }), convertSkin],
    ['a skin with texture units alone', 'skin', buildSkin({ ...wellFormedSkin(0, 9, 0, 0), seed: 6 }), convertSkin],
    ['a skin of its header alone', 'skin', buildSkin(), convertSkin],
  ];
  for (const [label, kind, input, whole] of cases) {
    const expected = whole(input);
    for (const step of [1, 7, 1000]) {
      const { out, runs } = composed(kind, input, step);
      assert.deepEqual(out, expected, `${label}, ${step} records at a time`);
      for (const run of runs) {
        assert.ok(run.count > 0, `${label}: no empty run listed`);
        const inPlace = run.outputOffset < input.length;
        if (inPlace) assert.ok(run.inputOffset === run.outputOffset && run.inSize === run.outSize, `${label}: a run in place keeps its place`);
      }
    }
  }
  // The runs are where the records are: the skin's submeshes, then its texture units.
  const skin = buildSkin(wellFormedSkin(2, 3, 16, 0));
  assert.deepEqual(conversionRuns('skin', skin, skin.length).runs.map((r) => [r.inputOffset, r.count]).sort((a, b) => a[0] - b[0]), [[64, 2], [160, 3]]);
});

test('refusals are convertedSize\'s; a run the plan lacks and records that are not whole are range errors', () => {
  const refused = [
    ['model', buildModel(modelWithCamerasAtEnd(1000, 1, { version: 264 }))],
    ['model', buildModel({ size: 100 })],
    ['skin', buildSkin(wellFormedSkin(3, 5, 16, 0)).slice(0, 200)],
  ];
  for (const [kind, input] of refused) {
    let expected;
    assert.throws(() => convertedSize(kind, input, input.length), (e) => (expected = e) instanceof M2lkError);
    assert.throws(() => conversionRuns(kind, input, input.length), (e) => e instanceof M2lkError && e.reason === expected.reason && e.passedOver === expected.passedOver);
    assert.throws(() => convertRecords(kind, input, input.length, 0, new Uint8Array(0)), (e) => e instanceof M2lkError && e.reason === expected.reason);
  }
  const skin = buildSkin(wellFormedSkin(2, 3, 16, 0));
  const { runs } = conversionRuns('skin', skin, skin.length);
  assert.throws(() => convertRecords('skin', skin, skin.length, runs.length, new Uint8Array(0)), RangeError);
  assert.throws(() => convertRecords('skin', skin, skin.length, 0, new Uint8Array(runs[0].inSize + 1)), RangeError);
  assert.throws(() => convertRecords('skin', skin, skin.length, 0, new Uint8Array(runs[0].inSize * (runs[0].count + 1))), RangeError);
});

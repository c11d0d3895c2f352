// convertPieces: a file read in pieces straight into the module's memory
// converts to convertModel's and convertSkin's bytes, refuses as they do
// (before anything is read, where the head tells), and gives its block back
// however use() ends.
import assert from 'node:assert/strict';
import test from 'node:test';

import { M2lkError, convertModel, convertPieces, convertSkin, headSize, memorySize } from '../index.js';
import { buildModel, buildSkin, modelWithCamerasAtEnd, wellFormedSkin } from '../support/fixture.js';

const MiB = 1024 * 1024;

// Reads `bytes` as the page reads a File, noting each range asked for.
function reader(bytes) {
  const asked = [];
  const read = async (start, end) => {
    asked.push([start, end]);
    await new Promise((resolve) => setImmediate(resolve));
    return bytes.slice(start, end);
  };
  return { read, asked };
}

const copyOut = (output) => Buffer.from(output.bytes(0, output.size));

test('files of any size convert to the whole-file conversion\'s bytes, read once in order in pieces of at most 16 MiB', async () => {
  const cases = [
    ['a model with cameras at its end', 'model', buildModel(modelWithCamerasAtEnd(40 * MiB + 3, 64, { seed: 5 })), convertModel],
    ['a model of its header alone', 'model', buildModel(), convertModel],
    ['a skin of 33 MiB', 'skin', buildSkin({ ...wellFormedSkin(300000, 800000, 16, 5), seed: 4 }), convertSkin],
    ['a skin of exactly 16 MiB', 'skin', buildSkin({ ...wellFormedSkin(100000, 16 * MiB / 24 - 200000 - 4, 16, 0), seed: 6 }), convertSkin],
  ];
  for (const [label, kind, input, whole] of cases) {
    const { read, asked } = reader(input);
    const out = await convertPieces(kind, input.subarray(0, headSize(kind)), input.length, read, copyOut);
    assert.ok(out.equals(Buffer.from(whole(input))), `${label}: the output`);
    let at = 0;
    for (const [start, end] of asked) {
      assert.equal(start, at, `${label}: in order, each byte once`);
      assert.ok(end > start && end - start <= 16 * MiB, `${label}: a piece of ${end - start} bytes`);
      at = end;
    }
    assert.equal(at, input.length, `${label}: every byte read`);
  }
});

test('a read may give fewer bytes than asked for, as a stream\'s chunks, each a view of one buffer it fills again', async () => {
  const skin = buildSkin({ ...wellFormedSkin(20000, 70000, 16, 3), seed: 8 });
  const buffer = new Uint8Array(65536);
  let calls = 0;
  const read = async (start, end) => {
    calls += 1;
    const n = Math.min(end - start, 1 + ((start * 7919) % 65536));
    buffer.set(skin.subarray(start, start + n));
    return buffer.subarray(0, n);
  };
  const out = await convertPieces('skin', skin.subarray(0, 48), skin.length, read, copyOut);
  assert.ok(out.equals(Buffer.from(convertSkin(skin))));
  assert.ok(calls > skin.length / 65536, `${calls} reads`);
});

test('refusals: from the head before any read, as the whole-file conversion gives them, and for a piece of the wrong length', async () => {
  const lk = buildModel(modelWithCamerasAtEnd(1000, 1, { version: 264 }));
  const { read: readLk, asked: askedLk } = reader(lk);
  await assert.rejects(convertPieces('model', lk, lk.length, readLk, copyOut), (e) => {
    assert.ok(e instanceof M2lkError);
    assert.equal(e.passedOver, true);
    assert.equal(e.layout, 'lk');
    assert.throws(() => convertModel(lk), (w) => w.reason === e.reason);
    return true;
  });
  assert.deepEqual(askedLk, [], 'nothing read for a model refused by its head');

  const shorter = buildModel({ size: 4096, seed: 2 });
  // A file that ends before its size, and a read that gives more than was asked for.
  const ended = async (start, end) => shorter.slice(start, Math.min(end, 4000));
  await assert.rejects(convertPieces('model', shorter, shorter.length, ended, copyOut), (e) =>
    e instanceof M2lkError && e.reason === 'changed since its head was read: 0 bytes read at 4000, where 1 to 96 were asked for');
  const over = async (start, end) => new Uint8Array(end - start + 1);
  await assert.rejects(convertPieces('model', shorter, shorter.length, over, copyOut), (e) =>
    e instanceof M2lkError && e.reason === 'changed since its head was read: 4097 bytes read at 0, where 1 to 4096 were asked for');

  // A skin whose records pass its end: refused by its head, as convertSkin refuses it.
  const skin = buildSkin(wellFormedSkin(3, 5, 16, 0));
  const cut = skin.slice(0, skin.length - 10);
  const { read: readCut, asked: askedCut } = reader(cut);
  await assert.rejects(convertPieces('skin', cut.subarray(0, 48), cut.length, readCut, copyOut), (e) => {
    assert.ok(e instanceof M2lkError);
    assert.throws(() => convertSkin(cut), (w) => w.reason === e.reason);
    return true;
  });
  assert.deepEqual(askedCut, []);
});

test('the block is given back however use() ends, the output\'s views end with it, and the memory does not grow from call to call', async () => {
  const skin = buildSkin({ ...wellFormedSkin(50000, 180000, 16, 8), seed: 4 });
  const head = skin.subarray(0, headSize('skin'));
  let kept;
  await convertPieces('skin', head, skin.length, reader(skin).read, (output) => {
    kept = output;
  });
  assert.throws(() => kept.bytes(0, 1), RangeError);
  const after = memorySize();
  for (let i = 0; i < 20; i++) {
    await assert.rejects(
      convertPieces('skin', head, skin.length, reader(skin).read, async () => {
        throw new Error('the sink is full');
      }),
      /the sink is full/,
    );
    await assert.rejects(
      convertPieces('skin', head, skin.length, async () => {
        throw new Error('not readable');
      }, copyOut),
      /not readable/,
    );
    const { output, size } = await convertPieces('skin', head, skin.length, reader(skin).read, (o) => ({ output: copyOut(o), size: o.size }));
    assert.equal(size, skin.length);
    assert.ok(output.equals(Buffer.from(convertSkin(skin))));
    assert.throws(() => kept.bytes(), RangeError);
    assert.equal(memorySize(), after, `after ${i + 2} conversions`);
  }
});

test('views only within the output', async () => {
  const model = buildModel(modelWithCamerasAtEnd(2000, 2));
  await convertPieces('model', model, model.length, reader(model).read, (output) => {
    assert.equal(output.size, model.length + 200);
    assert.equal(output.bytes().length, output.size);
    assert.equal(output.bytes(10, 20).length, 10);
    for (const [a, b] of [[-1, 4], [0, output.size + 1], [5, 4], [0.5, 3]]) assert.throws(() => output.bytes(a, b), RangeError, `${a}..${b}`);
  });
});

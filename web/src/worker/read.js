// Reading and converting one file at a time, for every route: a file is
// judged by its head before the rest is read, small files are read many at
// once, large ones streamed into the converter's memory; and the CRC-32 of
// an output for a zip, taken in steps.
import {convertModel, convertInPlace, convertPieces, convertedSize, headSize, modelOutcome} from '../core.js';
import {crc32, dataSize} from '../archive.js';

// Converts one file and hands its output to `place(entry, output, copied)`.
// Resolves once the file is converted (or refused) with {result, fate,
// convertSkins, skinsReason}, where
// result is the line to show or, for an output, the promise of what `place`
// makes of it: the next file can be read while it is placed. For a model,
// fate is what becomes of its companions in the tree to pack ('convert',
// 'copy' for an lk model copied with `copyLk`, 'refuse'), and convertSkins says whether its companion skins are to be converted, and if
// not, skinsReason why. A small file is read whole at once (by `readSmall`),
// and its output is a Uint8Array; a large one is judged by its head, then
// read in pieces straight into the converter's memory and converted there,
// and its output is held there (see writePieces) until it is placed.
export async function convertOne(entry, role, place, {readSmall = readWhole, copyLk = false} = {}) {
  const {path, file} = entry;
  // A model the conversion refuses: in the tree to pack, one already lk is
  // copied as it is (its skins and animation files with it).
  const refusedModel = (error, bytes) => {
    const outcome = modelRefusal(error, bytes, path);
    if (copyLk && outcome.lk) return {result: place(entry, file, true), fate: 'copy', convertSkins: false};
    return outcome;
  };
  if (role === 'skin' && file.size === 0) {
    // m2lk passes an empty skin over and writes nothing for it.
    return {result: {status: 'passedOver', reason: 'an empty skin, nothing to convert'}};
  }
  const unread = (error) =>
    // The skins of a model that cannot be read are still converted, as m2lk does.
    ({result: {status: 'refused', reason: `cannot read: ${readError(error)}`}, fate: 'convert', convertSkins: true});
  // As m2lk does, a file is judged by its head before the rest is read: one
  // too large for the browser to read whole is refused for being too large,
  // and a model passed over or refused costs no read of its body.
  // A small file is read whole at once: one read costs less than two.
  let head;
  let bytes = null;
  try {
    if (file.size <= smallFile) head = bytes = await readSmall(entry);
    else head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return unread(error);
  }
  try {
    convertedSize(role, head, file.size);
  } catch (error) {
    return role === 'skin' ? {result: refusal(error)} : refusedModel(error, head);
  }
  if (bytes) {
    let output;
    try {
      if (role === 'skin') {
        // A skin keeps its size, so it is converted in the buffer it was read into.
        convertInPlace('skin', bytes, bytes.length);
        output = bytes;
      } else {
        output = convertModel(bytes);
      }
    } catch (error) {
      return role === 'skin' ? {result: refusal(error)} : refusedModel(error, bytes);
    }
    return {result: place(entry, output, false), fate: 'convert', convertSkins: true};
  }
  // The body comes as the browser streams it, into one buffer of 1 MiB used
  // again for each chunk, each chunk copied straight into place: no copy of
  // the file is held outside the converter, and no buffer is left behind
  // for the collector. (Where the stream gives no such reads, its own
  // chunks are taken.)
  let stage = 'converting';
  const stream = file.stream();
  let byob = null;
  try {
    byob = stream.getReader({mode: 'byob'});
  } catch {
    // a stream of plain chunks
  }
  const reader = byob ?? stream.getReader();
  // Held from here until the file is read: a stream that nothing holds may
  // be collected with its read in flight, which then never ends.
  streamsRead.add(stream);
  let buffer = new ArrayBuffer(2 ** 20);
  let rest = new Uint8Array(0);
  const read = async (start, end) => {
    try {
      if (!rest.length) {
        const {done, value} = await (byob ? byob.read(new Uint8Array(buffer, 0, Math.min(buffer.byteLength, end - start))) : reader.read());
        if (value && byob) buffer = value.buffer;
        if (!done) rest = value;
      }
    } catch (error) {
      stage = 'unread';
      throw error;
    }
    const bytes = rest.subarray(0, end - start);
    rest = rest.subarray(bytes.length);
    return bytes;
  };
  return new Promise((resolve) => {
    convertPieces(role, head, file.size, read, (output) => {
      // Every byte is read.
      reader.cancel().catch(() => {});
      streamsRead.delete(stream);
      stage = 'placing';
      const placed = place(entry, output, false);
      resolve({result: placed, fate: 'convert', convertSkins: true});
      // The output is held until it is placed; how that ends is the result's to tell.
      return placed.catch(() => {});
    }).catch((error) => {
      reader.cancel().catch(() => {});
      streamsRead.delete(stream);
      if (stage === 'placing') return;
      if (stage === 'unread') resolve(unread(error));
      else resolve(role === 'skin' ? {result: refusal(error)} : refusedModel(error, head));
    });
  });
}

// Judges one file by its head alone, as convertOne does before it reads the
// rest: what becomes of it and, when it is to be written, its output's size
// (`copied` for an lk model copied with `copyLk`), as convertOne's outcome.
export async function judgeOne(entry, role, {copyLk = false} = {}) {
  const {path, file} = entry;
  if (role === 'skin' && file.size === 0) return {result: {status: 'passedOver', reason: 'an empty skin, nothing to convert'}};
  let head;
  try {
    head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return {result: {status: 'refused', reason: `cannot read: ${readError(error)}`}, fate: 'convert', convertSkins: true};
  }
  try {
    return {size: convertedSize(role, head, file.size), fate: 'convert', convertSkins: true};
  } catch (error) {
    if (role === 'skin') return {result: refusal(error)};
    const outcome = modelRefusal(error, head, path);
    return copyLk && outcome.lk ? {size: file.size, copied: true, fate: 'copy', convertSkins: false} : outcome;
  }
}

// Small inputs are read many at once: the browser takes one read of a Blob
// made of many Files for far less than a read of each, which counts over a
// tree of thousands. `order` is the order the run takes the files in; each
// run of small files in it is read at once when the first of them is asked
// for, and let go when the run is two batches past it (a file not yet taken
// from a batch let go, or from one that could not be read whole, is read
// alone). Returns read(entry, index), which gives the bytes of a file.
export function smallReads(entries, order) {
  const tiny = 256 * 1024;
  const batches = [];
  const batchOf = new Map();
  for (const index of order) {
    const size = entries[index].file.size;
    if (size === 0 || size > tiny || batchOf.has(index)) continue;
    let batch = batches.at(-1);
    if (!batch || batch.indices.length >= 32 || batch.bytes + size > 2 ** 20) {
      batch = {number: batches.length, indices: [], bytes: 0, parts: null};
      batches.push(batch);
    }
    batch.indices.push(index);
    batch.bytes += size;
    batchOf.set(index, batch);
  }
  const readBatch = async (batch) => {
    const files = batch.indices.map((i) => entries[i].file);
    const whole = new Uint8Array(await new Blob(files).arrayBuffer());
    const parts = new Map();
    let at = 0;
    batch.indices.forEach((i, k) => {
      parts.set(i, whole.subarray(at, at + files[k].size));
      at += files[k].size;
    });
    return at === whole.length ? parts : null;
  };
  const alone = async (entry) => new Uint8Array(await entry.file.arrayBuffer());
  return async (entry, index) => {
    const batch = batchOf.get(index);
    if (!batch) return alone(entry);
    if (!batch.parts) {
      batch.parts = readBatch(batch).catch(() => null);
      const old = batches[batch.number - 2];
      if (old) old.parts = Promise.resolve(null);
    }
    const parts = await batch.parts;
    const bytes = parts?.get(index);
    if (!bytes) return alone(entry);
    parts.delete(index);
    return bytes;
  };
}

// The CRC-32 of an output, a MiB at a time, the worker's other tasks (the
// next write of the picked file above all) let run between: an output of
// 64 MiB takes tens of ms, which would otherwise keep the writes waiting.
export async function crcInSteps(output) {
  if (output instanceof Blob) return crcOfBlob(output);
  const size = dataSize(output);
  const view = output instanceof Uint8Array ? (a, b) => output.subarray(a, b) : (a, b) => output.bytes(a, b);
  let crc = 0;
  for (let at = 0; at < size; at += 2 ** 20) {
    if (at > 0) await otherTasks();
    crc = crc32(view(at, Math.min(size, at + 2 ** 20)), crc);
  }
  return crc;
}

// Resolves once the worker's other waiting tasks have run (a message to
// itself: no timer's least delay).
export const otherTasks = (() => {
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  return () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    });
})();

// The CRC-32 of a file copied as it is, taken as the browser streams it.
async function crcOfBlob(blob) {
  const reader = blob.stream().getReader();
  let crc = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) return crc;
    crc = crc32(value, crc);
  }
}

// A model refused: `lk` when it is already in the lk layout. Its fate in the
// tree to pack is 'refuse' (its skins and animation files left out with it).
function modelRefusal(error, bytes, path) {
  const {passedOver, convertSkins, skinsReason, lk} = modelOutcome(error, bytes, path);
  return {result: {...refusal(error), ...(passedOver ? {status: 'passedOver'} : {})}, fate: 'refuse', convertSkins, skinsReason, lk};
}

export function refusal(error) {
  if (error && typeof error.reason === 'string') return {status: 'refused', reason: error.reason};
  // Anything else is this page's fault or the browser's (out of memory, say).
  return {status: 'refused', reason: `cannot convert it here: ${error?.message ?? error}`};
}

function readError(error) {
  if (error?.name === 'NotFoundError') return 'the file is gone or changed since it was picked';
  if (error?.name === 'NotReadableError') return 'the browser may not read it (permissions, or it changed)';
  return error?.message ?? String(error);
}

const smallFile = 4 * 2 ** 20;
// The streams of the large files being read.
const streamsRead = new Set();
const readWhole = (e) => e.file.arrayBuffer().then((b) => new Uint8Array(b));

// Reading and converting one file at a time, for every route: a file is
// judged by its head before the rest is read, small files are read many at
// once, of large ones only the records that change; and the CRC-32 of an
// output for a zip, taken in steps.
import {conversionRuns, convertModel, convertInPlace, convertRecords, convertedSize, headSize, modelOutcome} from '../core.js';
import {crc32, dataSize} from '../archive.js';

// Converts one file and hands its output to `place(entry, output, copied)`.
// Resolves once the file is converted (or refused) with {result, fate,
// convertSkins, skinsReason}, where
// result is the line to show or, for an output, the promise of what `place`
// makes of it: the next file can be read while it is placed. For a model,
// fate is what becomes of its companions in the tree to pack ('convert',
// 'copy' for an lk model copied with `copyLk`, 'refuse'), and convertSkins
// says whether its companion skins are to be converted, and if not,
// skinsReason why. A small file is read whole at once (by `readSmall`), and
// its output is a Uint8Array; a large one is judged by its head, and its
// output is a Blob of slices of the input and its converted records
// (see composed), with its CRC-32 (place's fourth argument) when `withCrc`.
export async function convertOne(entry, role, place, {readSmall = readWhole, copyLk = false, withCrc = false} = {}) {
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
  // A large file is never read whole: its output is the input's own bytes
  // but for a few runs of records, so it is made a Blob of slices of the
  // input and the runs' records, read and converted a batch at a time. The
  // browser copies the slices when it writes the output, as the kernel
  // copies them for m2lk.
  let made;
  try {
    made = await composed(role, head, file, withCrc);
  } catch (error) {
    if (error?.unread) return unread(error.unread);
    return role === 'skin' ? {result: refusal(error)} : refusedModel(error, head);
  }
  return {result: place(entry, made.output, false, made.crc), fate: 'convert', convertSkins: true};
}

// The output of a large file as a Blob: slices of `file` between the runs
// rewritten in place, the runs' converted records, and those appended after
// the input's end. With `withCrc`, the whole input is read once, as a
// stream, and the output's CRC-32 taken from that read on the way (the
// slices' bytes as read, the runs' as converted); without, only the runs'
// records are read. Records are converted `batch` bytes at a time. Resolves
// to {output, crc}; a read that fails is thrown as {unread}.
async function composed(role, head, file, withCrc) {
  const {size, runs} = conversionRuns(role, head, file.size);
  const all = runs.map((run, index) => {
    const start = run.inputOffset;
    const end = start + run.count * run.inSize;
    const inPlace = run.outputOffset < file.size;
    const step = Math.max(1, Math.floor(batch / run.inSize)) * run.inSize;
    return {...run, index, start, end, inPlace, parts: [], buffer: new Uint8Array(Math.min(step, end - start)), filled: 0, fed: 0};
  });
  let crc = 0;
  // A run's records, fed in order as they are read, converted a batch at a
  // time; the CRC taken of those rewritten in place as they are converted.
  const feed = (run, bytes) => {
    while (bytes.length) {
      const n = Math.min(bytes.length, run.buffer.length - run.filled);
      run.buffer.set(bytes.subarray(0, n), run.filled);
      run.filled += n;
      run.fed += n;
      bytes = bytes.subarray(n);
      if (run.filled < run.buffer.length && run.fed < run.end - run.start) continue;
      const converted = convertRecords(role, head, file.size, run.index, run.buffer.subarray(0, run.filled));
      run.filled = 0;
      run.parts.push(converted);
      if (withCrc && run.inPlace) crc = crc32(converted, crc);
    }
  };
  const inPlace = all.filter((r) => r.inPlace).sort((a, b) => a.start - b.start);
  const appended = all.filter((r) => !r.inPlace).sort((a, b) => a.outputOffset - b.outputOffset);
  // Bytes [at, at + chunk.length) of the input, as they come: to the runs
  // they fall in, and the rest to the CRC.
  const take = (at, chunk) => {
    const stop = at + chunk.length;
    const part = (run) => chunk.subarray(Math.max(run.start, at) - at, Math.min(run.end, stop) - at);
    for (const run of appended) if (run.start < stop && run.end > at) feed(run, part(run));
    let from = at;
    for (const run of inPlace) {
      if (run.end <= from || run.start >= stop) continue;
      if (withCrc && run.start > from) crc = crc32(chunk.subarray(from - at, run.start - at), crc);
      feed(run, part(run));
      from = Math.min(run.end, stop);
    }
    if (withCrc && from < stop) crc = crc32(chunk.subarray(from - at), crc);
  };
  // The ranges read: the whole input for a CRC, else each run's records
  // (runs that meet read as one).
  const ranges = [];
  if (withCrc) ranges.push([0, file.size]);
  else {
    for (const {start, end} of [...all].sort((a, b) => a.start - b.start)) {
      const last = ranges.at(-1);
      if (last && start <= last[1]) last[1] = Math.max(last[1], end);
      else ranges.push([start, end]);
    }
  }
  for (const [start, end] of ranges) await readRange(file, start, end, take);
  const parts = [];
  let cursor = 0;
  for (const run of inPlace) {
    if (cursor < run.start) parts.push(file.slice(cursor, run.start));
    parts.push(...run.parts);
    cursor = run.end;
  }
  if (cursor < file.size) parts.push(file.slice(cursor, file.size));
  for (const run of appended) {
    parts.push(...run.parts);
    if (withCrc) for (const converted of run.parts) crc = crc32(converted, crc);
  }
  const output = new Blob(parts);
  if (output.size !== size) throw new Error(`the output came to ${output.size} bytes, where ${size} were planned`);
  return {output, crc: withCrc ? crc : undefined};
}

// Reads bytes [start, end) of `file` as a stream, handing each chunk to
// take(offset, chunk) before the next is read (a chunk is a view of a buffer
// used again). A read that fails, or a file that ends early, is thrown as
// {unread}.
async function readRange(file, start, end, take) {
  const stream = file.slice(start, end).stream();
  // Held until it is read: a stream that nothing holds may be collected
  // with its read in flight, which then never ends.
  streamsRead.add(stream);
  let byob = null;
  try {
    byob = stream.getReader({mode: 'byob'});
  } catch {
    // a stream of plain chunks
  }
  const reader = byob ?? stream.getReader();
  let buffer = new ArrayBuffer(4 * 2 ** 20);
  let at = start;
  try {
    while (at < end) {
      const {done, value} = await (byob ? byob.read(new Uint8Array(buffer)) : reader.read());
      if (done) break;
      if (byob) buffer = value.buffer;
      take(at, value.subarray(0, Math.min(value.length, end - at)));
      at += value.length;
    }
  } catch (error) {
    throw {unread: error};
  } finally {
    reader.cancel().catch(() => {});
    streamsRead.delete(stream);
  }
  if (at !== end) throw {unread: new Error(`it changed since its head was read: it ends at byte ${at}, not ${end}`)};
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
// The bytes of records a large file's runs are read and converted in at a time.
const batch = 2 ** 20;
// The streams being read.
const streamsRead = new Set();
const readWhole = (e) => e.file.arrayBuffer().then((b) => new Uint8Array(b));

// m2lk: converts M2 models and their skins from the cata layout to the lk
// layout, in memory, with the WebAssembly build of the m2lk library. The
// declarations and documentation are in index.d.ts.
import createM2lkCore, { wasmBase64 } from './dist/m2lk_core.js';

// The module is made synchronously at import: it is small enough (tens of
// KiB) for every engine to compile on any thread, and the functions below
// can then be plain synchronous calls, with no promise to wait for.
const core = makeCore();

function makeCore() {
  const binary = decodeBase64(wasmBase64);
  const module = {
    instantiateWasm(imports, receive) {
      const instance = new WebAssembly.Instance(new WebAssembly.Module(binary), imports);
      receive(instance);
      return instance.exports;
    },
  };
  // The loader puts the exports and the memory's views on the object it is
  // given, and is done with it before it returns when the instance is
  // handed over synchronously; its promise adds nothing then.
  createM2lkCore(module);
  return module;
}

function decodeBase64(text) {
  const chars = atob(text);
  const bytes = new Uint8Array(chars.length);
  for (let i = 0; i < chars.length; i++) bytes[i] = chars.charCodeAt(i);
  return bytes;
}

const kinds = { model: 0, skin: 1 };
const layouts = ['cata', 'lk', 'older', 'later', 'chunked', 'notM2'];
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// The module's memory, seen afresh: growing it replaces the buffer.
const heap = () => core.HEAPU8;

// The text the last call left in the module (UTF-8 at `at`).
function textAt(at) {
  const start = at >>> 0;
  return decoder.decode(heap().subarray(start, start + core._m2lk_text_size()));
}

export class M2lkError extends Error {
  constructor(reason, { passedOver = false, layout, file, older, archive, deleted } = {}) {
    super(reason);
    this.name = 'M2lkError';
    this.reason = reason;
    this.passedOver = passedOver;
    if (layout !== undefined) this.layout = layout;
    if (file !== undefined) this.file = file;
    if (older !== undefined) this.older = older;
    if (archive !== undefined) this.archive = archive;
    if (deleted !== undefined) this.deleted = deleted;
  }
}

function kindOf(kind) {
  if (!Object.hasOwn(kinds, kind)) throw new TypeError(`m2lk: kind must be "model" or "skin", not ${String(kind)}`);
  return kinds[kind];
}

function checkBytes(bytes, what) {
  if (!(bytes instanceof Uint8Array)) throw new TypeError(`m2lk: ${what} must be a Uint8Array`);
}

function checkSize(size, what) {
  if (!Number.isSafeInteger(size) || size < 0) throw new RangeError(`m2lk: ${what} must be a whole number of bytes, not ${size}`);
}

// Puts the first bytes of a file in the module's head buffer; returns how many.
function putHead(kind, head) {
  const size = Math.min(head.length, core._m2lk_head_size(kind));
  heap().set(head.subarray(0, size), core._m2lk_head() >>> 0);
  return size;
}

function layoutFromHead(head) {
  return layouts[core._m2lk_layout_of(putHead(kinds.model, head))];
}

// The refusal of an input, as m2lk reports it: a model already in the lk
// layout and an empty skin are passed over, not failures.
function refusal(kind, reason, head, fileSize) {
  if (kind === kinds.skin) return new M2lkError(reason, { passedOver: fileSize === 0 });
  const layout = layoutFromHead(head);
  return new M2lkError(reason, { passedOver: layout === 'lk', layout });
}

function sizeOf(kind, head, fileSize) {
  const size = core._m2lk_converted_size(kind, putHead(kind, head), fileSize);
  if (size < 0) throw refusal(kind, textAt(core._m2lk_text()), head, fileSize);
  return size;
}

export const version = (() => textAt(core._m2lk_version()))();

export function headSize(kind) {
  return core._m2lk_head_size(kindOf(kind));
}

export function convertedSize(kind, head, fileSize) {
  const k = kindOf(kind);
  checkBytes(head, 'head');
  checkSize(fileSize, 'fileSize');
  return sizeOf(k, head, fileSize);
}

export function modelLayout(head) {
  checkBytes(head, 'head');
  return layoutFromHead(head);
}

export function convertsCompanionSkins(layout) {
  const index = layouts.indexOf(layout);
  if (index < 0) throw new TypeError(`m2lk: not a model layout: ${String(layout)}`);
  return core._m2lk_converts_companion_skins(index) !== 0;
}

// Converts `input` in a block of `size` bytes of the module's memory, taken
// for this call alone: the memory grows (once) only when no freed block is
// large enough. `finish` reads the output before the block is given back.
function convertIn(kind, input, size, finish) {
  const at = core._malloc(size) >>> 0;
  if (at === 0) throw new RangeError(`m2lk: no memory for a conversion of ${size} bytes`);
  try {
    heap().set(input, at);
    if (!core._m2lk_convert_in_place(kind, at, size, input.length))
      throw refusal(kind, textAt(core._m2lk_text()), input, input.length);
    return finish(heap().subarray(at, at + size));
  } finally {
    core._free(at);
  }
}

function convert(kind, bytes) {
  checkBytes(bytes, 'bytes');
  const size = sizeOf(kind, bytes, bytes.length);
  return convertIn(kind, bytes, size, (output) => output.slice());
}

export function convertModel(bytes) {
  return convert(kinds.model, bytes);
}

export function convertSkin(bytes) {
  return convert(kinds.skin, bytes);
}

export function convertInPlace(kind, buffer, inputSize) {
  const k = kindOf(kind);
  checkBytes(buffer, 'buffer');
  checkSize(inputSize, 'inputSize');
  if (inputSize > buffer.length) throw new RangeError(`m2lk: the input of ${inputSize} bytes does not fit the buffer's ${buffer.length}`);
  const input = buffer.subarray(0, inputSize);
  const size = sizeOf(k, input, inputSize);
  if (size > buffer.length) throw new RangeError(`m2lk: the buffer holds ${buffer.length} bytes, and the converted file ${size}`);
  return convertIn(k, input, size, (output) => {
    buffer.set(output);
    return size;
  });
}

// A file is read into the module's memory in pieces of at most this many
// bytes, so that no copy of it is made outside the module but a piece's.
const piece = 16 * 2 ** 20;

export async function convertPieces(kind, head, fileSize, read, use) {
  const k = kindOf(kind);
  checkBytes(head, 'head');
  checkSize(fileSize, 'fileSize');
  if (typeof read !== 'function') throw new TypeError('m2lk: read must be a function that gives bytes of the input');
  if (typeof use !== 'function') throw new TypeError('m2lk: use must be a function that takes the output');
  // Refused from its head, before any block is taken or any piece read.
  const size = sizeOf(k, head, fileSize);
  const at = core._malloc(Math.max(size, 1)) >>> 0;
  if (at === 0) throw new RangeError(`m2lk: no memory for a conversion of ${size} bytes`);
  let held = true;
  try {
    // Each piece is copied into place before the next is asked for, so
    // that read() may give views of one buffer of its own.
    for (let start = 0; start < fileSize; ) {
      const end = Math.min(fileSize, start + piece);
      const bytes = await read(start, end);
      checkBytes(bytes, `the bytes read from ${start}`);
      if (bytes.length === 0 || bytes.length > end - start)
        throw new M2lkError(`changed since its head was read: ${bytes.length} bytes read at ${start}, where 1 to ${end - start} were asked for`);
      heap().set(bytes, at + start);
      start += bytes.length;
    }
    if (!core._m2lk_convert_in_place(k, at, size, fileSize)) {
      throw refusal(k, textAt(core._m2lk_text()), head, fileSize);
    }
    const output = {
      size,
      bytes(start = 0, end = size) {
        if (!held) throw new RangeError('m2lk: the output was given back when use() ended');
        if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || end > size || start > end)
          throw new RangeError(`m2lk: bytes ${start} to ${end} are not within the output's ${size}`);
        return heap().subarray(at + start, at + end);
      },
    };
    return await use(output);
  } finally {
    held = false;
    core._free(at);
  }
}

// Plans a conversion from the head in the module; the count of its runs.
function planRuns(kind, head, fileSize) {
  const count = core._m2lk_plan_runs(kind, putHead(kind, head), fileSize);
  if (count < 0) throw refusal(kind, textAt(core._m2lk_text()), head, fileSize);
  return count;
}

// Run `i` of the last plan, its fields in the binding's order.
const runFields = ['inputOffset', 'count', 'inSize', 'outSize', 'outputOffset'];
const runAt = (i) => Object.fromEntries(runFields.map((f, n) => [f, core._m2lk_plan_run(i, n)]));

export function conversionRuns(kind, head, fileSize) {
  const k = kindOf(kind);
  checkBytes(head, 'head');
  checkSize(fileSize, 'fileSize');
  const count = planRuns(k, head, fileSize);
  const runs = [];
  for (let i = 0; i < count; i++) runs.push(runAt(i));
  return { size: core._m2lk_plan_output_size(), runs };
}

export function convertRecords(kind, head, fileSize, run, records) {
  const k = kindOf(kind);
  checkBytes(head, 'head');
  checkSize(fileSize, 'fileSize');
  checkBytes(records, 'records');
  const count = planRuns(k, head, fileSize);
  if (!Number.isInteger(run) || run < 0 || run >= count) throw new RangeError(`m2lk: the plan has ${count} runs, and no run ${run}`);
  const { inSize, outSize, count: most } = runAt(run);
  const n = records.length / inSize;
  if (!Number.isInteger(n) || n > most)
    throw new RangeError(`m2lk: ${records.length} bytes are not whole records of run ${run} (${most} records of ${inSize} bytes)`);
  // Records that keep their size are converted where they are put.
  const out = n * outSize;
  const apart = inSize !== outSize;
  return withMemory(records.length + (apart ? out : 0), 'a conversion of records', (at) => {
    heap().set(records, at);
    const to = apart ? at + records.length : at;
    core._m2lk_convert_records(run, at, to, n);
    return heap().slice(to, to + out);
  });
}

// Calls a binding function on a name put in the module's memory as UTF-8.
function withName(name, call) {
  if (typeof name !== 'string') throw new TypeError('m2lk: a name must be a string');
  const bytes = encoder.encode(name);
  const at = core._malloc(Math.max(bytes.length, 1)) >>> 0;
  if (at === 0) throw new RangeError('m2lk: no memory for a name');
  try {
    heap().set(bytes, at);
    return call(at, bytes.length);
  } finally {
    core._free(at);
  }
}

export function outputName(name) {
  return withName(name, (at, size) => textAt(core._m2lk_output_name(at, size)));
}

export function companionNames(modelName) {
  return withName(modelName, (at, size) => [0, 1, 2, 3].map((i) => textAt(core._m2lk_companion_name(at, size, i))));
}

export function memorySize() {
  return heap().length;
}

// Takes `size` bytes of the module's memory for `use`, and gives them back after it.
function withMemory(size, what, use) {
  const at = core._malloc(Math.max(size, 1)) >>> 0;
  if (at === 0) throw new RangeError(`m2lk: no memory for ${what} of ${size} bytes`);
  try {
    return use(at);
  } finally {
    core._free(at);
  }
}

// Puts the names (UTF-8 bytes) in the module one after another from
// `namesAt`, and each one's length in the 32-bit words from `sizesAt`, as
// the core takes a list of names: where the bytes after the last name go.
function putNames(names, sizesAt, namesAt) {
  const sizes = new Uint32Array(heap().buffer, sizesAt, names.length);
  let at = namesAt;
  names.forEach((name, i) => {
    sizes[i] = name.length;
    heap().set(name, at);
    at += name.length;
  });
  return at;
}

// The files' names in UTF-8 and their sizes as `describe` (bytesOf,
// sizeOfFile or storedSizeOf, whose shape names the array's items in the
// messages) checks and gives them, with the names' bytes in all: what every
// archive call hands the core.
function namesAndSizes(files, describe) {
  if (!Array.isArray(files)) throw new TypeError(`m2lk: files must be an array of ${describe.shape}`);
  const names = [], sizes = [];
  files.forEach((f, i) => {
    if (f === null || typeof f !== 'object' || typeof f.name !== 'string')
      throw new TypeError(`m2lk: file ${i}: a name must be a string`);
    names.push(encoder.encode(f.name));
    sizes.push(describe(f, i));
  });
  return { names, sizes, nameBytes: names.reduce((n, b) => n + b.length, 0) };
}

// Lays out, in the module, the archive of files of the names given, whose
// sizes `describe(file, i)` checks and gives (the shape of a file it takes
// is describe.shape, for the messages): the core's layout,
// held in the module until m2lk_archive_clear. Returns the archive's size;
// throws the core's refusal as an M2lkError, with `file` the index of the
// first file refused, or without it for the archive as a whole.
// With `contents` (each file's size once read), the sizes are stored sizes
// of a compressed archive (see packEntry), laid out with its (listfile)
// compressed.
function layOutArchive(files, describe, contents = null) {
  const { names, sizes, nameBytes } = namesAndSizes(files, describe);
  const count = files.length;
  // The sizes (doubles, 8-aligned) first, then the contents' sizes, then
  // the name sizes, then the names.
  const extra = contents ? 8 * count : 0;
  const size = withMemory(12 * count + extra + nameBytes, 'the names', (block) => {
    const sizesAt = block, contentsAt = block + 8 * count;
    const nameSizesAt = contentsAt + extra, namesAt = nameSizesAt + 4 * count;
    new Float64Array(heap().buffer, sizesAt, count).set(sizes);
    if (contents) new Float64Array(heap().buffer, contentsAt, count).set(contents);
    putNames(names, nameSizesAt, namesAt);
    return contents
      ? core._m2lk_archive_layout_packed(namesAt, nameSizesAt, sizesAt, contentsAt, count)
      : core._m2lk_archive_layout(namesAt, nameSizesAt, sizesAt, count);
  });
  if (size < 0) {
    const reason = textAt(core._m2lk_text());
    const file = core._m2lk_archive_refused();
    core._m2lk_archive_clear();
    throw new M2lkError(reason, file >= 0 ? { file } : {});
  }
  return size;
}

function withArchive(files, describe, use, contents = null) {
  const size = layOutArchive(files, describe, contents);
  try {
    return use(size);
  } finally {
    core._m2lk_archive_clear();
  }
}

function bytesOf(f, i) {
  checkBytes(f.bytes, `file ${i}'s bytes`);
  return f.bytes.length;
}
bytesOf.shape = '{ name, bytes }';

function sizeOfFile(f, i) {
  checkSize(f.size, `file ${i}'s size`);
  return f.size;
}
sizeOfFile.shape = '{ name, size }';

// The options of makeArchive: { compress, older }, each optional.
function archiveOptions(options) {
  if (options === undefined) return { compress: false, older: undefined };
  if (options === null || typeof options !== 'object') throw new TypeError('m2lk: the options must be an object');
  const { compress = false, older } = options;
  if (typeof compress !== 'boolean') throw new TypeError('m2lk: options.compress must be a boolean');
  if (older !== undefined) checkBytes(older, 'options.older');
  return { compress, older };
}

// An archive compressed or over an older one, made whole by the core from
// the files' bytes and the older archive's copied into the module.
function makeWhole(files, { compress, older }) {
  const { names, sizes, nameBytes } = namesAndSizes(files, bytesOf);
  const count = files.length;
  const contentBytes = sizes.reduce((n, b) => n + b, 0) + (older ? older.length : 0);
  // The sizes (doubles, 8-aligned), the addresses of the files' bytes and
  // the name sizes (32-bit), the names, then the bytes of the files and of
  // the older archive.
  const size = withMemory(16 * count + nameBytes + contentBytes, 'the files', (block) => {
    const sizesAt = block, dataAt = block + 8 * count, nameSizesAt = block + 12 * count;
    new Float64Array(heap().buffer, sizesAt, count).set(sizes);
    const data = new Uint32Array(heap().buffer, dataAt, count);
    const namesAt = block + 16 * count;
    let at = putNames(names, nameSizesAt, namesAt);
    files.forEach((f, i) => {
      data[i] = at;
      heap().set(f.bytes, at);
      at += f.bytes.length;
    });
    if (older) heap().set(older, at);
    return core._m2lk_archive_make(namesAt, nameSizesAt, dataAt, sizesAt, count, compress ? 1 : 0,
      at, older ? older.length : 0, older ? 1 : 0);
  });
  try {
    if (size < 0) {
      const file = core._m2lk_archive_refused();
      throw new M2lkError(textAt(core._m2lk_text()), file >= 0 ? { file } : {});
    }
    const at = core._m2lk_archive_made() >>> 0;
    return heap().slice(at, at + size);
  } finally {
    core._m2lk_archive_clear();
  }
}

export function makeArchive(files, options) {
  const chosen = archiveOptions(options);
  if (chosen.compress || chosen.older) return makeWhole(files, chosen);
  return withArchive(files, bytesOf, (size) =>
    withMemory(size, 'an archive', (at) => {
      files.forEach((f, i) => heap().set(f.bytes, at + core._m2lk_archive_offset(i)));
      core._m2lk_archive_finish(at);
      return heap().slice(at, at + size);
    }));
}

// A file's size in a compressed archive: its stored size where packEntry
// packed it, else its size.
function storedSizeOf(f, i) {
  const size = sizeOfFile(f, i);
  if (f.storedSize === undefined) return size;
  checkSize(f.storedSize, `file ${i}'s stored size`);
  if (f.storedSize > size) throw new RangeError(`m2lk: file ${i}'s stored size is more than its size`);
  return f.storedSize;
}
storedSizeOf.shape = '{ name, size, storedSize? }';

// The head and tail of an archive of `size` bytes laid out in the module,
// from the binding's functions that write them and tell where the tail
// begins.
function framingOf(size, writeHead, tailOffset, writeTail) {
  const head = withMemory(32, 'the header', (at) => {
    writeHead(at);
    return heap().slice(at, at + 32);
  });
  const tailSize = size - tailOffset();
  const tail = withMemory(tailSize, 'the tables', (at) => {
    writeTail(at);
    return heap().slice(at, at + tailSize);
  });
  return { head, tail, size };
}

export function archiveLayout(files, options) {
  if (options !== undefined && (options === null || typeof options !== 'object'))
    throw new TypeError('m2lk: the options must be an object: { compress }');
  const compress = Boolean(options?.compress);
  if (compress && !Array.isArray(files)) throw new TypeError(`m2lk: files must be an array of ${storedSizeOf.shape}`);
  const contents = compress ? files.map((f, i) => sizeOfFile(f ?? {}, i)) : null;
  return withArchive(files, compress ? storedSizeOf : sizeOfFile, (size) => {
    const order = [], names = [];
    for (let k = 0, n = core._m2lk_archive_placed(); k < n; k++) {
      order.push(core._m2lk_archive_placed_input(k));
      names.push(textAt(core._m2lk_archive_placed_name(k)));
    }
    const { head, tail } = framingOf(size, core._m2lk_archive_head, core._m2lk_archive_tail_offset, core._m2lk_archive_tail);
    return { order, head, tail, size, names };
  }, contents);
}

// Packs `bytes` with the binding's `pack` (m2lk_pack or m2lk_over_pack):
// the stored bytes, or null when they do not shrink.
function packWith(bytes, pack) {
  checkBytes(bytes, 'the bytes');
  return withMemory(bytes.length, 'the bytes', (at) => {
    heap().set(bytes, at);
    const stored = pack(at, bytes.length);
    if (stored < 0) throw new M2lkError(textAt(core._m2lk_text()));
    if (stored === 0) return null;
    const from = core._m2lk_packed() >>> 0;
    return heap().slice(from, from + stored);
  });
}

export function packEntry(bytes) {
  return packWith(bytes, core._m2lk_pack);
}

const isBlob = (b) => typeof Blob !== 'undefined' && b instanceof Blob;

// The size of what file i's bytes() gave, checked against the size it was
// laid out with.
function sizeGiven(bytes, i, sizes) {
  let got;
  if (bytes instanceof Uint8Array) got = bytes.length;
  else if (isBlob(bytes)) got = bytes.size;
  else throw new TypeError(`m2lk: file ${i}: bytes() must give a Uint8Array or a Blob`);
  if (got !== sizes[i])
    throw new M2lkError(`changed since the archive was laid out: ${got} bytes, where ${sizes[i]} were given as its size`, { file: i });
  return got;
}

// ---- An archive over an older one, written as a stream (archiveOver,
// writeArchiveOver): the older archive read in the module from the pieces it
// asks for, never whole, and its carried entries handed on as slices of it.

// Pieces of a carried entry to re-key are read, re-keyed and handed on
// this many bytes at a time at most.
const reKeyPiece = 4 * 2 ** 20;
// Reads the older archive's entries in the module (archive `h`), phase by
// phase: each asks for the pieces of the file it needs, which are read all
// at once and handed in.
async function readOlder(h, older) {
  for (;;) {
    const r = core._m2lk_over_read(h);
    if (r === 0) return;
    if (r < 0) throw new M2lkError(textAt(core._m2lk_text()), { older: true });
    const needs = [];
    for (let i = 0, n = core._m2lk_over_needs(h); i < n; i++) needs.push([core._m2lk_over_need_at(h, i), core._m2lk_over_need_size(h, i)]);
    const pieces = await Promise.all(needs.map(([at, size]) => older.slice(at, at + size).arrayBuffer()));
    pieces.forEach((piece, i) => {
      if (piece.byteLength !== needs[i][1])
        throw new M2lkError(`changed while it was read: ${piece.byteLength} bytes at ${needs[i][0]}, where ${needs[i][1]} were asked for`, { older: true });
      heap().set(new Uint8Array(piece), core._m2lk_over_supply(h, i) >>> 0);
    });
  }
}

// Lays out, in the module, the files of `sizes` (and `stored` sizes, once
// packed) and the carried entries; returns the archive's size, or throws
// the refusal.
function layOutOver(h, sizes, stored, compress) {
  const count = sizes.length;
  const size = withMemory(16 * count, 'the sizes', (block) => {
    new Float64Array(heap().buffer, block, count).set(sizes);
    if (stored) new Float64Array(heap().buffer, block + 8 * count, count).set(stored);
    return core._m2lk_over_layout(h, block, stored ? block + 8 * count : 0, compress ? 1 : 0);
  });
  if (size < 0) {
    const file = core._m2lk_over_refused(h);
    throw new M2lkError(textAt(core._m2lk_text()), file >= 0 ? { file } : {});
  }
  return size;
}

// The head and tail of archive h's layout in the module.
const framing = (h, size) => framingOf(size, (at) => core._m2lk_over_head(h, at), () => core._m2lk_over_tail_offset(h), (at) => core._m2lk_over_tail(h, at));

// The parts of the layout in the module, in archive order, as the core's
// assembly makes them: files given, and runs of carried entries that
// follow one another in the older file too (each entry whose key is bound
// to its place a run of its own).
function partsOver(h) {
  const parts = [];
  for (let k = 0, n = core._m2lk_over_pieces(h); k < n; k++) {
    const file = core._m2lk_over_piece_file(h, k);
    if (file >= 0) {
      parts.push({ file });
      continue;
    }
    const start = core._m2lk_over_piece_from(h, k), end = start + core._m2lk_over_piece_size(h, k);
    parts.push({ older: { start, end }, keyed: core._m2lk_over_piece_keyed(h, k) !== 0, entry: core._m2lk_over_piece_entry(h, k) });
  }
  return parts;
}

// The older archive's entries as a run's report tells them (see index.d.ts).
function toldOver(h) {
  const told = [];
  for (let i = 0, n = core._m2lk_over_told(h); i < n; i++) {
    const name = textAt(core._m2lk_over_told_name(h, i));
    const bytes = core._m2lk_over_told_bytes(h, i);
    if (name) told.push({ name, bytes });
    else told.push({ name: null, bytes, block: core._m2lk_over_told_block(h, i), slot: core._m2lk_over_told_slot(h, i), replaced: core._m2lk_over_told_replaced(h, i) !== 0 });
  }
  return told;
}

export async function archiveOver(files, older, options) {
  if (options !== undefined && (options === null || typeof options !== 'object'))
    throw new TypeError('m2lk: the options must be an object: { compress }');
  const compress = options?.compress ?? false;
  if (typeof compress !== 'boolean') throw new TypeError('m2lk: options.compress must be a boolean');
  if (!isBlob(older)) throw new TypeError('m2lk: the older archive must be a Blob (a File)');
  const { names, sizes, nameBytes } = namesAndSizes(files, sizeOfFile);
  const count = files.length;
  // Archive h in the module, its own until closed: any number are open at once.
  let h = -1;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (h >= 0) core._m2lk_over_clear(h);
  };
  try {
    withMemory(4 * count + nameBytes, 'the names', (block) => {
      putNames(names, block, block + 4 * count);
      h = core._m2lk_over_begin(block + 4 * count, block, count, older.size);
    });
    await readOlder(h, older);
    const planned = layOutOver(h, sizes, null, compress);
    const parts = partsOver(h);
    const olderEntries = toldOver(h);
    const stillOpen = () => {
      if (closed) throw new Error('m2lk: the archive over an older one was closed');
    };
    return {
      parts,
      olderEntries,
      finish(stored) {
        stillOpen();
        if (!compress) return framing(h, planned);
        if (!Array.isArray(stored) || stored.length !== count) throw new TypeError('m2lk: finish() takes the stored size of every file');
        const storedSizes = sizes.map((size, i) => {
          const s = stored[i] ?? size;
          checkSize(s, `file ${i}'s stored size`);
          if (s > size) throw new RangeError(`m2lk: file ${i}'s stored size is more than its size`);
          return s;
        });
        return framing(h, layOutOver(h, sizes, storedSizes, true));
      },
      pack(bytes) {
        stillOpen();
        return packWith(bytes, (at, size) => core._m2lk_over_pack(h, at, size));
      },
      async copy(part, offset, write) {
        stillOpen();
        if (!part?.older) throw new TypeError('m2lk: copy() takes a part of carried entries');
        checkSize(offset, 'the offset');
        const { start, end } = part.older;
        const moved = part.keyed ? core._m2lk_over_rekey_begin(h, part.entry, offset) : 0;
        if (moved < 0) throw new M2lkError(textAt(core._m2lk_text()));
        if (moved === 0) {
          if (end > start) await write(older.slice(start, end));
          return end - start;
        }
        for (let at = 0; at < end - start; ) {
          const next = core._m2lk_over_rekey_end(h, part.entry, at, reKeyPiece);
          const bytes = new Uint8Array(await older.slice(start + at, start + next).arrayBuffer());
          if (bytes.length !== next - at)
            throw new M2lkError(`changed while it was read: ${bytes.length} bytes at ${start + at}, where ${next - at} were asked for`, { older: true });
          stillOpen();
          const keyed = withMemory(bytes.length, 'a carried entry', (to) => {
            heap().set(bytes, to);
            core._m2lk_over_rekey(h, to, at, bytes.length);
            return heap().slice(to, to + bytes.length);
          });
          await write(keyed);
          at = next;
        }
        return end - start;
      },
      close,
    };
  } catch (error) {
    close();
    throw error;
  }
}

// What an archive without an older one is written from, as archiveOver
// gives one over an older archive: its parts (the files, in the order of
// their names), the packing of a file's bytes and the framing of the
// stored sizes.
function plainOver(files, compress) {
  const sizes = files.map((f, i) => ({ name: f?.name, size: sizeOfFile(f ?? {}, i) }));
  const plain = compress ? null : archiveLayout(sizes);
  // Compressed, the names alone give the order: the sizes are known once packed.
  const { order } = plain ?? archiveLayout(sizes.map((f) => ({ ...f, size: 0 })));
  return {
    parts: order.map((file) => ({ file })),
    olderEntries: null,
    finish: (stored) => plain ?? archiveLayout(sizes.map((f, i) => ({ ...f, storedSize: stored[i] })), { compress: true }),
    pack: packEntry,
    close: () => {},
  };
}

// The one loop every stream of an archive is written by: the head (or,
// compressed, 32 bytes of room), each part in order (a file's bytes asked
// for when its turn comes, packed when compressed; carried entries through
// over.copy), the tail, and compressed, the head at 0 last. `written(i,
// stored)` is told once file i's bytes are let go.
async function writeParts(over, files, sink, compress, written) {
  const sizes = files.map((f) => f.size);
  for (const part of over.parts)
    if (part.file !== undefined && typeof files[part.file].bytes !== 'function')
      throw new TypeError(`m2lk: file ${part.file}: bytes must be a function that gives its bytes`);
  const framed = compress ? null : over.finish();
  // Compressed, the header is written last, in the room kept for it.
  await sink.write(framed ? framed.head : new Uint8Array(32));
  let at = 32;
  const stored = [];
  for (const part of over.parts) {
    if (part.file === undefined) {
      at += await over.copy(part, at, (chunk) => sink.write(chunk));
      continue;
    }
    const i = part.file;
    const bytes = await files[i].bytes();
    let storedSize;
    try {
      const got = sizeGiven(bytes, i, sizes);
      const packed = compress ? over.pack(bytes instanceof Uint8Array ? bytes : new Uint8Array(await bytes.arrayBuffer())) : null;
      stored[i] = packed ? packed.length : got;
      if (stored[i] > 0) await sink.write(packed ?? bytes);
      at += stored[i];
      if (compress) storedSize = stored[i];
    } finally {
      written?.(i, storedSize);
    }
  }
  const layout = framed ?? over.finish(stored);
  await sink.write(layout.tail);
  if (!framed) await sink.writeAt(0, layout.head);
  return layout;
}

export async function writeArchiveOver(files, older, sink, options) {
  if (sink === null || typeof sink !== 'object' || typeof sink.write !== 'function')
    throw new TypeError('m2lk: the sink must have a write(chunk) method');
  const compress = Boolean(options?.compress);
  if (compress && typeof sink.writeAt !== 'function')
    throw new TypeError('m2lk: a compressed archive\'s sink must have a writeAt(position, chunk) method');
  const written = options?.written;
  if (written !== undefined && typeof written !== 'function') throw new TypeError('m2lk: options.written must be a function');
  if (older === null && !Array.isArray(files)) throw new TypeError(`m2lk: files must be an array of ${sizeOfFile.shape}`);
  const over = older === null ? plainOver(files, compress) : await archiveOver(files, older, options && { compress: options.compress });
  try {
    const layout = await writeParts(over, files, sink, compress, written);
    if (older === null) return layout;
    return { ...layout, olderEntries: over.olderEntries };
  } finally {
    over.close();
  }
}

export async function writeArchiveTo(files, sink) {
  if (sink === null || typeof sink !== 'object' || typeof sink.write !== 'function')
    throw new TypeError('m2lk: the sink must have a write(chunk) method');
  const layout = archiveLayout(files);
  return writeParts({ parts: layout.order.map((file) => ({ file })), finish: () => layout, close: () => {} }, files, sink, false);
}

// ---- A game client's archives, read as a chain (openClient): the files
// given as Blobs, of which the module asks for slices, round by round; it
// never holds an archive whole, only its tables and the file being read.

// The path below Data of each file given, and its Blob. A File is named by
// its webkitRelativePath (a folder picked or dropped), else its name; a
// { name, blob } pair by its name. '\' is taken as '/'. When any path has a
// folder named Data (in any case), the files are those below it (the part
// after the first such folder), and the others are left out.
function clientFiles(files) {
  if (!Array.isArray(files)) throw new TypeError('m2lk: files must be an array of Files or { name, blob } pairs');
  const given = files.map((f, i) => {
    let name, blob;
    if (isBlob(f) && typeof f.name === 'string') {
      name = f.webkitRelativePath || f.name;
      blob = f;
    } else if (f !== null && typeof f === 'object' && typeof f.name === 'string' && isBlob(f.blob)) {
      ({ name, blob } = f);
    } else {
      throw new TypeError(`m2lk: file ${i} must be a File or a { name, blob } pair`);
    }
    const parts = name.replaceAll('\\', '/').split('/').filter((p) => p !== '');
    const data = parts.findIndex((p) => p.toLowerCase() === 'data');
    return { parts, data, blob };
  });
  const below = given.some((f) => f.data >= 0 && f.data < f.parts.length - 1);
  return given
    .filter((f) => !below || (f.data >= 0 && f.data < f.parts.length - 1))
    .map((f) => ({ name: (below ? f.parts.slice(f.data + 1) : f.parts).join('/'), blob: f.blob }));
}

// Reads the slices the module asks for (`count` of them, read k being of
// file `fileOf(k)` at `atOf(k)`, `sizeOf(k)` bytes), all at once, and hands
// them in where `supply(k)` says; `stillOpen` is asked after the wait.
async function supplySlices(files, count, fileOf, atOf, sizeOf, supply, stillOpen) {
  const needs = [];
  for (let k = 0; k < count; k++) needs.push([fileOf(k), atOf(k), sizeOf(k)]);
  const pieces = await Promise.all(needs.map(([f, at, size]) => files[f].blob.slice(at, at + size).arrayBuffer()));
  stillOpen();
  pieces.forEach((piece, k) => {
    const [f, at, size] = needs[k];
    if (piece.byteLength !== size)
      throw new M2lkError(`changed while it was read: ${piece.byteLength} bytes at ${at}, where ${size} were asked for`, { archive: files[f].name });
    heap().set(new Uint8Array(piece), supply(k) >>> 0);
  });
}

export async function openClient(files, options) {
  if (options !== undefined && (options === null || typeof options !== 'object'))
    throw new TypeError('m2lk: the options must be an object: { locale }');
  const locale = options?.locale ?? '';
  if (typeof locale !== 'string') throw new TypeError('m2lk: options.locale must be a string');
  const given = clientFiles(files);
  const names = given.map((f) => encoder.encode(f.name));
  const localeBytes = encoder.encode(locale);
  const count = given.length;
  const nameBytes = names.reduce((n, b) => n + b.length, 0);
  let h = -1;
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (h >= 0) core._m2lk_client_close(h);
  };
  const stillOpen = () => {
    if (closed) throw new Error('m2lk: the client was closed');
  };
  try {
    withMemory(12 * count + nameBytes + localeBytes.length, 'the names', (block) => {
      new Float64Array(heap().buffer, block, count).set(given.map((f) => f.blob.size));
      const at = putNames(names, block + 8 * count, block + 12 * count);
      heap().set(localeBytes, at);
      h = core._m2lk_client_begin(block + 12 * count, block + 8 * count, block, count, at, localeBytes.length);
    });
    if (h < 0) throw new M2lkError(textAt(core._m2lk_text()));
    for (;;) {
      const r = core._m2lk_client_open(h);
      if (r === 0) break;
      if (r < 0) {
        const f = core._m2lk_client_failed(h);
        throw new M2lkError(textAt(core._m2lk_text()), f >= 0 ? { archive: given[f].name } : {});
      }
      await supplySlices(given, core._m2lk_client_wants(h), (k) => core._m2lk_client_want_file(h, k), (k) => core._m2lk_client_want_at(h, k),
        (k) => core._m2lk_client_want_size(h, k), (k) => core._m2lk_client_supply(h, k), stillOpen);
    }
    const archives = [];
    for (let k = 0, n = core._m2lk_client_archives(h); k < n; k++)
      archives.push({
        name: given[core._m2lk_client_archive_file(h, k)].name,
        locale: core._m2lk_client_archive_locale(h, k) !== 0,
        build: core._m2lk_client_archive_build(h, k),
        prefix: textAt(core._m2lk_client_archive_prefix(h, k)),
      });
    const chainNames = [];
    for (let i = 0, n = core._m2lk_client_names(h); i < n; i++) chainNames.push(textAt(core._m2lk_client_name(h, i)));
    Object.freeze(chainNames);

    // Reads the file `name` with a read handle of its own, then hands the
    // handle to `use` before it is let go.
    const withRead = async (name, use) => {
      stillOpen();
      const r = withName(name, (at, size) => core._m2lk_read_begin(h, at, size));
      if (r < 0) {
        const by = r === -2 ? core._m2lk_read_deleted_by() : -1;
        throw new M2lkError(textAt(core._m2lk_text()), by >= 0 ? { deleted: true, archive: given[by].name } : { deleted: r === -2 });
      }
      try {
        for (;;) {
          const step = core._m2lk_read_step(r);
          if (step === 0) break;
          if (step < 0) throw new M2lkError(textAt(core._m2lk_text()), { archive: given[core._m2lk_read_archive(r)].name });
          await supplySlices(given, core._m2lk_read_wants(r), (k) => core._m2lk_read_want_file(r, k), (k) => core._m2lk_read_want_at(r, k),
            (k) => core._m2lk_read_want_size(r, k), (k) => core._m2lk_read_supply(r, k), stillOpen);
        }
        return use(r);
      } finally {
        core._m2lk_read_end(r);
      }
    };
    const contentOf = (r) => {
      const at = core._m2lk_read_content(r) >>> 0;
      return heap().slice(at, at + core._m2lk_read_size(r));
    };
    return {
      locale: textAt(core._m2lk_client_locale(h)),
      archives,
      names: chainNames,
      match(path) {
        stillOpen();
        const n = withName(path, (at, size) => core._m2lk_client_match(h, at, size));
        const found = [];
        for (let k = 0; k < n; k++) found.push(chainNames[core._m2lk_client_matched(h, k)]);
        return found;
      },
      read(name) {
        return withRead(name, contentOf);
      },
      needs(model) {
        return withRead(model, (r) => {
          if (withName(model, (at, size) => core._m2lk_read_needs(r, at, size)) < 0) throw new M2lkError(textAt(core._m2lk_text()));
          const list = (l) => {
            const out = [];
            for (let i = 0, n = core._m2lk_read_needed(r, l); i < n; i++) out.push(textAt(core._m2lk_read_needed_name(r, l, i)));
            return out;
          };
          return { skins: list(0), animations: list(1), textures: list(2), missing: list(3) };
        });
      },
      close,
    };
  } catch (error) {
    close();
    throw error;
  }
}

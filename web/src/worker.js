// The page's worker: lists picked folders, plans and runs the conversions,
// and writes the outputs, so that the page's own thread only draws. Files
// come in as File objects or file-system handles (references, not copies).
// Each output is written where the run sends it as soon as it is made, and
// then let go: into a file the person picked (a zip, or the one output), or
// beside its input in a picked folder; or, where the browser can write no
// file, kept as a Blob for a download, up to a limit the page checks before
// the run.
//
// Messages in:
//   {type: 'add', entries: [{path, file}]}, as many as it takes, or
//   {type: 'plan'}: plans what was added since the last plan, or
//   {type: 'list', folder, prefix}: lists a folder handle and plans it, each path
//       after `prefix` (the folder mode: none)
//   {type: 'convert', route}: converts what was planned, where route is
//       {kind: 'download', limit}: outputs come back as Blobs;
//       {kind: 'file', handle, single, original}: into the picked file, a zip
//           (with the inputs' own names if `original`) or the single output;
//       {kind: 'folder'}: each output beside its input in the listed folder
//   {type: 'cancel'}: stops the run after the file in hand, which is dropped
//   {type: 'zip', id, original}: a zip Blob of the outputs kept for downloads
//   {type: 'output', item}: the Blob of one kept output
// Messages out:
//   {type: 'ready', version}
//   {type: 'listing', found}: files found so far while listing a folder
//   {type: 'plan', items: [{path, role, size, group}], leftAlone, files, bytes, zipBytes}
//       group: the item index of the model a skin is listed under, or its own
//   {type: 'results', results: [{item, status, reason, output?: {name, size, kept?}}],
//    progress: {done, found, bytesDone, bytesTotal}}
//       status: 'converted' | 'passedOver' | 'refused' | 'leftAlone' | 'cancelled'
//       Results are sent in batches, at most every 50 ms, so that many small
//       files do not flood the page's thread with messages.
//   {type: 'writing'}: the last output is in, the file is being finished
//   {type: 'done', cancelled, lost?}: lost is why the picked file could not
//       be written (nothing converted into it can be had)
//   {type: 'zip', id, blob} or {type: 'zip', id, error}
//   {type: 'output', item, blob}
//   {type: 'failed', error}
import {convertModel, convertInPlace, convertedSize, headSize, companionNames, outputName, modelOutcome, version} from './core.js';
import {plan} from './plan.js';
import {blobSink, crc32, fileSink, singleWriter, zipName, zipSize, zipWriter} from './archive.js';

self.postMessage({type: 'ready', version});

let added = [];
let planned = null;
let cancelled = false;
// The outputs of the last run in the download route, by item, until the next run.
let kept = new Map();

self.onmessage = async (event) => {
  const message = event.data;
  try {
    if (message.type === 'add') {
      added.push(...message.entries);
    } else if (message.type === 'list') {
      cancelled = false;
      kept = new Map();
      planned = planAll(await listFolder(message.folder, message.prefix ?? ''));
      added = [];
    } else if (message.type === 'plan') {
      kept = new Map();
      planned = planAll(added);
      added = [];
    } else if (message.type === 'convert') {
      cancelled = false;
      const p = planned;
      planned = null;
      await convertAll(p, message.route);
    } else if (message.type === 'cancel') {
      cancelled = true;
    } else if (message.type === 'zip') {
      // The zip's parts are the kept outputs' own Blobs: it copies nothing.
      const writer = zipWriter(blobSink('application/zip'));
      for (const e of kept.values()) await writer.add(message.original ? e.path : e.name, e.blob, e.size, e.crc);
      self.postMessage({type: 'zip', id: message.id, blob: await writer.finish()});
    } else if (message.type === 'output') {
      self.postMessage({type: 'output', item: message.item, blob: kept.get(message.item)?.blob ?? null});
    }
  } catch (error) {
    const type = message.type === 'zip' ? 'zip' : 'failed';
    self.postMessage({type, id: message.id, error: String(error?.message ?? error)});
  }
};

const isCandidate = (name) => !name.endsWith('_lk') && /\.(m2|skin)$/i.test(name);

// Files under a folder picked for the folder mode, with the folder handle of
// each. Only models and skins are opened (for their sizes); the rest are
// only counted.
async function listFolder(top, prefix) {
  const found = [];
  let said = performance.now();
  const walk = async (folder, prefix) => {
    for await (const handle of folder.values()) {
      if (cancelled) throw new Error('the run was cancelled');
      const path = prefix + handle.name;
      if (handle.kind === 'directory') {
        await walk(handle, path + '/');
        continue;
      }
      found.push({path, file: null, handle: isCandidate(handle.name) ? handle : null, folder, name: handle.name});
      if (performance.now() - said >= 100) {
        said = performance.now();
        self.postMessage({type: 'listing', found: found.length});
      }
    }
  };
  await walk(top, prefix);
  // The Files of the models and skins, many asked for at once.
  const wanted = found.filter((e) => e.handle);
  for (let at = 0; at < wanted.length; at += 64) {
    if (cancelled) throw new Error('the run was cancelled');
    await Promise.all(wanted.slice(at, at + 64).map(async (e) => {
      e.file = await e.handle.getFile();
      delete e.handle;
    }));
  }
  return found;
}

function planAll(entries) {
  const {models, loneSkins, leftAlone} = plan(
    entries.map((e) => ({path: e.path, size: e.file?.size ?? 0})),
    companionNames,
  );
  // One line a file, in order: each model followed by the skins it names
  // that no earlier model named, then the skins no model names.
  const items = [];
  const itemOf = new Map(); // entry index -> item index
  const add = (index, role, group) => {
    if (itemOf.has(index)) return;
    itemOf.set(index, items.length);
    items.push({index, role, group: group ?? items.length});
  };
  for (const model of models) {
    const group = items.length;
    add(model.index, 'model');
    for (const skin of model.skins) add(skin, 'skin', group);
  }
  for (const skin of loneSkins) add(skin, 'skin');

  const size = (item) => entries[item.index].file.size;
  const bytes = items.reduce((sum, item) => sum + size(item), 0);
  // The zip's size if every file converts, from the file list alone: a
  // model grows by 100 bytes a camera, which only its head tells, so the
  // run itself also keeps to the limit.
  // A file of 2 GiB or more is refused for its size alone, and makes none.
  const zipBytes = zipSize(
    items
      .filter((item) => size(item) < 2 ** 31)
      .map((item) => ({nameBytes: zipName(outputName(entries[item.index].path)).length, size: size(item)})),
  );
  self.postMessage({
    type: 'plan',
    items: items.map((item) => ({path: entries[item.index].path, role: item.role, size: size(item), group: item.group})),
    leftAlone,
    files: entries.length,
    bytes,
    zipBytes,
  });
  return {entries, items, models, loneSkins, itemOf, bytes};
}

async function convertAll(p, route) {
  const {entries, items, models, loneSkins, itemOf, bytes: bytesTotal} = p;
  let done = 0;
  let bytesDone = 0;
  let keptBytes = 0; // bytes of outputs kept for downloads
  const finished = new Set();
  // Why a skin was left alone, for the skins that no model converted.
  const leftAloneBy = new Map();
  let outbox = [];
  let sent = 0;
  const flush = () => {
    self.postMessage({type: 'results', results: outbox, progress: {done, found: items.length, bytesDone, bytesTotal}});
    outbox = [];
    sent = performance.now();
  };
  const report = (index, result) => {
    finished.add(index);
    done += 1;
    bytesDone += entries[index].file.size;
    outbox.push({item: itemOf.get(index), ...result});
    if (performance.now() - sent >= 50) flush();
  };

  let writable = null;
  let writer = null;
  if (route.kind === 'file') {
    writable = await route.handle.createWritable();
    writer = route.single ? singleWriter(fileSink(writable)) : zipWriter(fileSink(writable));
  }
  let lost = null;
  // Puts a converted output where the run sends it; returns the line to show.
  const place = async (index, entry, bytes) => {
    if (cancelled) return {status: 'cancelled', reason: 'the run was cancelled before its output was written'};
    const name = outputName(entry.path);
    const size = bytes.byteLength;
    if (route.kind === 'download') {
      if (keptBytes + size > route.limit) {
        return {
          status: 'refused',
          reason: `not kept: the outputs pass the ${mib(route.limit)} MiB this page offers as a download; convert fewer files at once`,
        };
      }
      keptBytes += size;
      const blob = new Blob([bytes], {type: 'application/octet-stream'});
      kept.set(itemOf.get(index), {name, path: entry.path, blob, size, crc: crc32(bytes)});
      return {status: 'converted', output: {name, size, kept: true}};
    }
    if (route.kind === 'file') {
      const crc = route.single ? 0 : crc32(bytes);
      await writer.add(route.original ? entry.path : name, bytes, size, crc);
      return {status: 'converted', output: {name, size}};
    }
    try {
      await writeBeside(entry, bytes);
      return {status: 'converted', output: {name, size}};
    } catch (error) {
      if (cancelled) return {status: 'cancelled', reason: 'the run was cancelled while its output was written, and the output removed'};
      return {status: 'refused', reason: `cannot write ${entry.name}_lk: ${error.message}`};
    }
  };
  const convert = async (index, role) => {
    const outcome = await convertOne(entries[index], role, (entry, bytes) => place(index, entry, bytes));
    report(index, outcome.result);
    return outcome;
  };

  try {
    // Models that name the same skins (wolf.m2 and wolf.M2) are taken in
    // turn, in path order, as m2lk-batch takes them; other models go side by
    // side where the outputs go to separate files, so that the waits for
    // reads and writes overlap. A zip is written in plan order, one at a time.
    const groups = new Map();
    for (const model of models) {
      const stem = entries[model.index].path.slice(0, -3);
      if (!groups.has(stem)) groups.set(stem, []);
      groups.get(stem).push(model);
    }
    const lanes = route.kind === 'file' ? 1 : 8;
    const sizeOf = (indices) => indices.reduce((sum, i) => sum + entries[i].file.size, 0);
    await inLanes(lanes, [...groups.values()].map((group) => ({
      bytes: sizeOf(group.flatMap((m) => [m.index, ...m.skins])),
      run: async () => {
        for (const model of group) {
          if (cancelled) return;
          const outcome = await convert(model.index, 'model');
          for (const skin of model.skins) {
            if (finished.has(skin) || cancelled) continue;
            if (!outcome.convertSkins) {
              if (!leftAloneBy.has(skin)) leftAloneBy.set(skin, outcome.skinsReason);
              continue;
            }
            await convert(skin, 'skin');
          }
        }
      },
    })));
    for (const [skin, reason] of leftAloneBy) {
      if (!finished.has(skin)) report(skin, {status: 'leftAlone', reason});
    }
    await inLanes(lanes, loneSkins.map((skin) => ({
      bytes: sizeOf([skin]),
      run: async () => {
        if (!finished.has(skin) && !cancelled) await convert(skin, 'skin');
      },
    })));
    flush();
    if (writer) {
      // What was written is a whole zip even after a cancel: the outputs in
      // it are whole, and the one in hand was never added.
      self.postMessage({type: 'writing'});
      await writer.finish();
    }
  } catch (error) {
    // The picked file cannot be written (no room, say): nothing in it can be had.
    lost = String(error?.message ?? error);
    await writable?.abort().catch(() => {});
    flush();
  }
  self.postMessage({type: 'done', cancelled, ...(lost ? {lost} : {})});
}

// Runs tasks {bytes, run} in order, up to `lanes` at once, and no more
// at once than fit in 64 MiB of inputs (one alone always runs), so that
// memory stays bounded by the largest file. The first failure ends it.
async function inLanes(lanes, tasks) {
  const running = new Set();
  let bytes = 0;
  for (const task of tasks) {
    while (running.size && (running.size >= lanes || bytes + task.bytes > 64 * 2 ** 20)) await Promise.race(running);
    bytes += task.bytes;
    const promise = task.run().finally(() => {
      running.delete(promise);
      bytes -= task.bytes;
    });
    running.add(promise);
  }
  await Promise.all(running);
}

// Converts one file and hands its output to `place`. For a model, also says
// whether its companion skins are to be converted, and if not, why.
async function convertOne(entry, role, place) {
  const {path, file} = entry;
  if (role === 'skin' && file.size === 0) {
    // m2lk passes an empty skin over and writes nothing for it.
    return {result: {status: 'passedOver', reason: 'an empty skin, nothing to convert'}};
  }
  const unread = (error) =>
    // The skins of a model that cannot be read are still converted, as m2lk does.
    ({result: {status: 'refused', reason: `cannot read: ${readError(error)}`}, convertSkins: true});
  // As m2lk does, a file is judged by its head before the rest is read: one
  // too large for the browser to read whole is refused for being too large,
  // and a model passed over or refused costs no read of its body.
  // A small file is read whole at once: one read costs less than two.
  let head;
  let bytes = null;
  try {
    if (file.size <= smallFile) head = bytes = new Uint8Array(await file.arrayBuffer());
    else head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return unread(error);
  }
  try {
    convertedSize(role, head, file.size);
  } catch (error) {
    return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, head, path);
  }
  try {
    bytes ??= new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    return unread(error);
  }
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
    return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, bytes, path);
  }
  bytes = null;
  return {result: await place(entry, output), convertSkins: true};
}

// Writes an output beside its input, as m2lk-batch does: NAME_lk in the
// input's folder, replacing an older one. The browser writes to a temporary
// file and moves it into place on close, so a failed or cancelled write
// keeps the older one; but it makes NAME_lk, empty, as soon as it is named,
// so a write that does not end takes away a NAME_lk that was not there before.
async function writeBeside(entry, bytes) {
  const name = entry.name + '_lk';
  let made = false;
  let writable = null;
  try {
    const handle = await entry.folder.getFileHandle(name).catch(async (error) => {
      if (error?.name !== 'NotFoundError') throw error;
      made = true;
      return entry.folder.getFileHandle(name, {create: true});
    });
    writable = await handle.createWritable();
    const sink = fileSink(writable);
    await sink.write(bytes);
    if (cancelled) throw new Error('the run was cancelled');
    await sink.close();
  } catch (error) {
    await writable?.abort().catch(() => {});
    if (made) await entry.folder.removeEntry(name).catch(() => {});
    throw error;
  }
}

function modelRefusal(error, bytes, path) {
  const {passedOver, convertSkins, skinsReason} = modelOutcome(error, bytes, path);
  return {result: {...refusal(error), ...(passedOver ? {status: 'passedOver'} : {})}, convertSkins, skinsReason};
}

function refusal(error) {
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
const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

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
//       {kind: 'file', handle, mpq: true}: a patch archive of the outputs,
//           under the inputs' own names, into the picked file, whole or not at all
//   {type: 'cancel'}: stops the run after the file in hand, which is dropped
//   {type: 'zip', id, original}: a zip Blob of the outputs kept for downloads
//   {type: 'output', item}: the Blob of one kept output
//   {type: 'mpq', id}: a patch archive Blob of the outputs kept for downloads
// Messages out:
//   {type: 'ready', version}
//   {type: 'listing', found}: files found so far while listing a folder
//   {type: 'plan', items: [{path, role, size, group}], leftAlone, files, bytes, zipBytes,
//    archiveBytes, archiveRefused?}
//       archiveBytes: the patch archive's size if every file converts;
//       archiveRefused: why no patch archive can be made of them at all
//       group: the item index of the model a skin is listed under, or its own
//   {type: 'results', results: [{item, status, reason, output?: {name, size, kept?}}],
//    progress: {done, found, bytesDone, bytesTotal}}
//       status: 'converted' | 'passedOver' | 'refused' | 'leftAlone' | 'cancelled'
//       Results are sent in batches, at most every 50 ms, so that many small
//       files do not flood the page's thread with messages.
//   {type: 'writing'}: the last output is in, the file is being finished
//   {type: 'done', cancelled, lost?, discarded?}: lost is why the picked file
//       could not be written (nothing converted into it can be had);
//       discarded: a patch archive cancelled before it was whole, not kept
//   {type: 'zip', id, blob} or {type: 'zip', id, error}
//   {type: 'mpq', id, blob, left: [{path, reason}]} or {type: 'mpq', id, error}
//       left: the outputs the archive cannot hold, left out of it
//   {type: 'refused', reason}: the patch archive cannot be made of what was
//       planned; nothing was converted or written
//   {type: 'output', item, blob}
//   {type: 'failed', error}
import {convertModel, convertInPlace, convertedSize, headSize, companionNames, outputName, modelOutcome, version} from './core.js';
import {plan} from './plan.js';
import {blobSink, crc32, fileSink, patchLayout, patchName, singleWriter, writePatch, zipName, zipSize, zipWriter} from './archive.js';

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
      await (message.route.mpq ? convertPatch(p, message.route) : convertAll(p, message.route));
    } else if (message.type === 'cancel') {
      cancelled = true;
    } else if (message.type === 'zip') {
      // The zip's parts are the kept outputs' own Blobs: it copies nothing.
      const writer = zipWriter(blobSink('application/zip'));
      for (const e of kept.values()) await writer.add(message.original ? e.path : e.name, e.blob, e.size, e.crc);
      self.postMessage({type: 'zip', id: message.id, blob: await writer.finish()});
    } else if (message.type === 'mpq') {
      // As the zip: the kept outputs' own Blobs, under the inputs' own names.
      const outputs = [...kept.values()];
      const {kept: holds, left} = patchLayout(outputs.map((e) => ({name: e.path, size: e.size})));
      const files = holds.map((i) => ({name: outputs[i].path, size: outputs[i].size, bytes: async () => outputs[i].blob}));
      const blob = await writePatch(files, blobSink('application/octet-stream'));
      self.postMessage({type: 'mpq', id: message.id, blob, left: left.map(({index, reason}) => ({path: outputs[index].path, reason}))});
    } else if (message.type === 'output') {
      self.postMessage({type: 'output', item: message.item, blob: kept.get(message.item)?.blob ?? null});
    }
  } catch (error) {
    const type = message.type === 'zip' || message.type === 'mpq' ? message.type : 'failed';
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
  // The same for the patch archive, under the inputs' own names.
  let archiveBytes = 0;
  let archiveRefused;
  try {
    archiveBytes = patchLayout(
      items.filter((item) => size(item) < 2 ** 31).map((item) => ({name: entries[item.index].path, size: size(item)})),
    ).layout.size;
  } catch (error) {
    archiveRefused = String(error?.reason ?? error?.message ?? error);
  }
  self.postMessage({
    type: 'plan',
    archiveBytes,
    ...(archiveRefused ? {archiveRefused} : {}),
    items: items.map((item) => ({path: entries[item.index].path, role: item.role, size: size(item), group: item.group})),
    leftAlone,
    files: entries.length,
    bytes,
    zipBytes,
  });
  return {entries, items, models, loneSkins, itemOf, bytes};
}

// The results of a run as they come, sent to the page with its progress at
// most every 50 ms, and at once by flush(); `finished` holds the entries
// reported.
function resultsOutbox({entries, items, itemOf, bytes: bytesTotal}) {
  let done = 0;
  let bytesDone = 0;
  let outbox = [];
  let sent = 0;
  const finished = new Set();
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
  return {flush, report, finished};
}

async function convertAll(p, route) {
  const {entries, models, loneSkins, itemOf} = p;
  let keptBytes = 0; // bytes of outputs kept for downloads
  const {flush, report, finished} = resultsOutbox(p);
  // Why a skin was left alone, for the skins that no model converted.
  const leftAloneBy = new Map();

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

// A patch archive into a picked file. Its files are written in the byte
// order of their names, framed by a header and tables that depend on every
// name and size, so the run goes in two passes: each file is first judged by
// its head alone (what the conversion would refuse, and the output's size,
// are told there), then the archive is laid out of the outputs to be, and
// the files are converted in the archive's order, each one written before
// the next is read. Nothing is written when the archive cannot be made; an
// archive that does not end (a cancel, a file changed since it was judged,
// no room) is dropped whole, and the picked file left as it was.
async function convertPatch(p, route) {
  const {entries, models, loneSkins} = p;
  const {flush, report} = resultsOutbox(p);
  const stopped = () => self.postMessage({type: 'done', cancelled: true});

  // The first pass: in the conversion's own order, so that a model's
  // outcome decides for its skins as it does in every other route.
  const judged = new Map(); // entry index -> {result} or {role, size}
  const leftAloneBy = new Map();
  const judge = async (index, role) => {
    const outcome = await judgeOne(entries[index], role);
    judged.set(index, outcome.result ? {result: outcome.result} : {role, size: outcome.size});
    return outcome;
  };
  for (const model of models) {
    if (cancelled) return stopped();
    const outcome = await judge(model.index, 'model');
    for (const skin of model.skins) {
      if (judged.has(skin)) continue;
      if (!outcome.convertSkins) {
        if (!leftAloneBy.has(skin)) leftAloneBy.set(skin, outcome.skinsReason);
        continue;
      }
      await judge(skin, 'skin');
    }
  }
  for (const [skin, reason] of leftAloneBy) if (!judged.has(skin)) judged.set(skin, {result: {status: 'leftAlone', reason}});
  for (const skin of loneSkins) {
    if (cancelled) return stopped();
    if (!judged.has(skin)) await judge(skin, 'skin');
  }

  const outputs = [...judged].filter(([, j]) => !j.result).map(([index, j]) => ({index, role: j.role, size: j.size}));
  let planned;
  try {
    planned = patchLayout(outputs.map((o) => ({name: entries[o.index].path, size: o.size})));
  } catch (error) {
    self.postMessage({type: 'refused', reason: String(error?.reason ?? error?.message ?? error)});
    return;
  }
  for (const [index, j] of judged) if (j.result) report(index, j.result);
  for (const {index, reason} of planned.left) {
    report(outputs[index].index, {status: 'refused', reason: `not in ${patchName}: ${reason}`});
  }
  flush();

  const files = planned.kept.map((k) => {
    const {index, role, size} = outputs[k];
    const entry = entries[index];
    return {
      name: entry.path,
      size,
      bytes: async () => {
        if (cancelled) throw new Error('the run was cancelled');
        let output = null;
        const {result} = await convertOne(entry, role, async (e, bytes) => {
          output = bytes;
          return {status: 'converted', output: {name: outputName(e.path), size: bytes.byteLength}};
        });
        if (!output) throw new Error(`${entry.path}: changed since the archive was laid out: ${result.reason}`);
        report(index, result);
        return output;
      },
    };
  });
  let lost = null;
  let discarded = false;
  try {
    const sink = fileSink(await route.handle.createWritable());
    const close = sink.close;
    sink.close = () => {
      flush();
      self.postMessage({type: 'writing'});
      return close();
    };
    await writePatch(files, sink);
  } catch (error) {
    if (cancelled) discarded = true;
    else if (Number.isInteger(error?.file)) lost = `${files[error.file].name}: ${error.reason}`;
    else lost = String(error?.message ?? error);
  }
  flush();
  self.postMessage({type: 'done', cancelled, ...(lost ? {lost} : {}), ...(discarded ? {discarded} : {})});
}

// Judges one file by its head alone, as convertOne does before it reads the
// rest: what becomes of it and, when it is to be converted, its output's size.
async function judgeOne(entry, role) {
  const {path, file} = entry;
  if (role === 'skin' && file.size === 0) return {result: {status: 'passedOver', reason: 'an empty skin, nothing to convert'}};
  let head;
  try {
    head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return {result: {status: 'refused', reason: `cannot read: ${readError(error)}`}, convertSkins: true};
  }
  try {
    return {size: convertedSize(role, head, file.size), convertSkins: true};
  } catch (error) {
    return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, head, path);
  }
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

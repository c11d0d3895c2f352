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
import {convertModel, convertInPlace, convertPieces, convertedSize, headSize, companionNames, outputName, modelOutcome, version} from './core.js';
import {plan} from './plan.js';
import {
  blobSink, crc32, dataSize, fileSink, patchLayout, patchName, singleWriter, writePatch, writePieces, zipName, zipSize, zipWriter,
} from './archive.js';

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
// only counted. Each candidate also notes whether its output (NAME_lk) is
// in its folder already, which the listing tells without asking again.
async function listFolder(top, prefix) {
  const found = [];
  let said = performance.now();
  const walk = async (folder, prefix) => {
    const names = new Set();
    const here = [];
    for await (const handle of folder.values()) {
      if (cancelled) throw new Error('the run was cancelled');
      const path = prefix + handle.name;
      if (handle.kind === 'directory') {
        await walk(handle, path + '/');
        continue;
      }
      names.add(handle.name);
      const entry = {path, file: null, handle: isCandidate(handle.name) ? handle : null, folder, name: handle.name};
      found.push(entry);
      if (entry.handle) here.push(entry);
      if (performance.now() - said >= 100) {
        said = performance.now();
        self.postMessage({type: 'listing', found: found.length});
      }
    }
    for (const entry of here) entry.outputThere = names.has(entry.name + '_lk');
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
  const {flush, report} = resultsOutbox(p);
  // The files whose conversion was begun, so that none is converted twice.
  const taken = new Set();
  // Why a skin was left alone, for the skins that no model converted.
  const leftAloneBy = new Map();

  let writable = null;
  let writer = null;
  if (route.kind === 'file') {
    writable = await route.handle.createWritable();
    writer = route.single ? singleWriter(fileSink(writable)) : zipWriter(fileSink(writable));
  }
  let lost = null;
  // Puts a converted output where the run sends it; returns the line to
  // show. `turn` is waited for before an output goes into the picked file.
  const place = async (index, entry, output, turn) => {
    if (cancelled) return {status: 'cancelled', reason: 'the run was cancelled before its output was written'};
    const name = outputName(entry.path);
    const size = dataSize(output);
    if (route.kind === 'download') {
      if (keptBytes + size > route.limit) {
        return {
          status: 'refused',
          reason: `not kept: the outputs pass the ${mib(route.limit)} MiB this page offers as a download; convert fewer files at once`,
        };
      }
      keptBytes += size;
      const bytes = output instanceof Uint8Array ? output : output.bytes(0, size);
      // The Blob copies the bytes now; the CRC is taken of the same view.
      const blob = new Blob([bytes], {type: 'application/octet-stream'});
      kept.set(itemOf.get(index), {name, path: entry.path, blob, size, crc: crc32(bytes)});
      return {status: 'converted', output: {name, size, kept: true}};
    }
    if (route.kind === 'file') {
      // The CRC is taken while the outputs before this one are written.
      const crc = route.single ? 0 : await crcInSteps(output);
      return turn.inTurn(async () => {
        if (cancelled) return {status: 'cancelled', reason: 'the run was cancelled before its output was written'};
        if (lost) throw lost;
        try {
          await writer.add(route.original ? entry.path : name, output, size, crc);
        } catch (error) {
          lost ??= error;
          throw error;
        }
        return {status: 'converted', output: {name, size}};
      });
    }
    try {
      await writeBeside(entry, output);
      return {status: 'converted', output: {name, size}};
    } catch (error) {
      if (cancelled) return {status: 'cancelled', reason: 'the run was cancelled while its output was written, and the output removed'};
      return {status: 'refused', reason: `cannot write ${entry.name}_lk: ${error.message}`};
    }
  };
  // Converts one file; resolves with its outcome once it is converted. Its
  // placing goes on, and ends with its line reported; the task waits for it.
  const readSmall = smallReads(entries, [...models.flatMap((m) => [m.index, ...m.skins]), ...loneSkins]);
  const convert = async (index, role, turn) => {
    taken.add(index);
    const outcome = await convertOne(entries[index], role, (entry, output) => place(index, entry, output, turn), (entry) => readSmall(entry, index));
    const placed = Promise.resolve(outcome.result).then((result) => report(index, result));
    turn.placing.push(placed);
    return outcome;
  };

  // Outputs into a picked file go in plan order: each task's outputs after
  // those of the task before it, in turn. A task is converted while those
  // before it are written, so that reading and converting overlap the
  // writes; its outputs wait in hand for their turn.
  const ordered = route.kind === 'file';
  let lastTurn = Promise.resolve();
  const newTurn = () => {
    const before = lastTurn;
    let release;
    lastTurn = new Promise((resolve) => (release = resolve));
    let last = ordered ? before : Promise.resolve();
    return {
      placing: [],
      // Runs `write` once the task's output before it is placed, or, for its
      // first, once the task before it has ended.
      inTurn(write) {
        const placed = last.then(write);
        last = placed.catch(() => {});
        return placed;
      },
      release,
    };
  };
  const task = (indices, run) => ({
    bytes: indices.reduce((sum, i) => sum + entries[i].file.size, 0),
    run: async () => {
      const turn = newTurn();
      try {
        await run(turn);
      } finally {
        // Every output of the task placed (or failed) before the next takes its turn.
        await Promise.allSettled(turn.placing);
        turn.release();
      }
      await Promise.all(turn.placing);
    },
  });

  try {
    // Models that name the same skins (wolf.m2 and wolf.M2) are taken in
    // turn, in path order, as m2lk-batch takes them; other models go side by
    // side, so that the waits for reads and writes overlap: many where each
    // output is a file of its own, a few into a picked file, within a budget
    // of input bytes held at once (one task alone always runs).
    const groups = new Map();
    for (const model of models) {
      const stem = entries[model.index].path.slice(0, -3);
      if (!groups.has(stem)) groups.set(stem, []);
      groups.get(stem).push(model);
    }
    const lanes = route.kind === 'folder' ? 32 : route.kind === 'file' ? 4 : 8;
    const budget = route.kind === 'file' ? 160 * 2 ** 20 : 64 * 2 ** 20;
    await inLanes(lanes, budget, [...groups.values()].map((group) =>
      task(group.flatMap((m) => [m.index, ...m.skins]), async (turn) => {
        for (const model of group) {
          if (cancelled) return;
          const outcome = await convert(model.index, 'model', turn);
          for (const skin of model.skins) {
            if (taken.has(skin) || cancelled) continue;
            if (!outcome.convertSkins) {
              if (!leftAloneBy.has(skin)) leftAloneBy.set(skin, outcome.skinsReason);
              continue;
            }
            await convert(skin, 'skin', turn);
          }
        }
      })));
    for (const [skin, reason] of leftAloneBy) {
      if (!taken.has(skin)) report(skin, {status: 'leftAlone', reason});
    }
    await inLanes(lanes, budget, loneSkins.map((skin) =>
      task([skin], async (turn) => {
        if (!taken.has(skin) && !cancelled) await convert(skin, 'skin', turn);
      })));
    flush();
    if (writer) {
      // What was written is a whole zip even after a cancel: the outputs in
      // it are whole, and those in hand were never added.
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

// The CRC-32 of an output, a MiB at a time, the worker's other tasks (the
// next write of the picked file above all) let run between: an output of
// 64 MiB takes tens of ms, which would otherwise keep the writes waiting.
async function crcInSteps(output) {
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
const otherTasks = (() => {
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  return () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(null);
    });
})();

// Small inputs are read many at once: the browser takes one read of a Blob
// made of many Files for far less than a read of each, which counts over a
// tree of thousands. `order` is the order the run takes the files in; each
// run of small files in it is read at once when the first of them is asked
// for, and let go when the run is two batches past it (a file not yet taken
// from a batch let go, or from one that could not be read whole, is read
// alone). Returns read(entry, index), which gives the bytes of a file.
function smallReads(entries, order) {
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
        const outcome = await convertOne(entry, role, async (e, bytes) => {
          // An output held in the module's memory is copied out of it before it is given back.
          output = bytes instanceof Uint8Array ? bytes : bytes.bytes(0, bytes.size).slice();
          return {status: 'converted', output: {name: outputName(e.path), size: output.byteLength}};
        });
        const result = await outcome.result;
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
// at once than fit in `budget` bytes of inputs (one alone always runs), so
// that memory stays bounded by the largest file. The first failure ends it:
// no task starts after it, and the ones running are waited for.
async function inLanes(lanes, budget, tasks) {
  const running = new Set();
  let bytes = 0;
  let failure = null;
  for (const task of tasks) {
    while (!failure && running.size && (running.size >= lanes || bytes + task.bytes > budget)) await Promise.race(running);
    if (failure) break;
    bytes += task.bytes;
    const promise = task
      .run()
      .catch((error) => {
        failure ??= {error};
      })
      .finally(() => {
        running.delete(promise);
        bytes -= task.bytes;
      });
    running.add(promise);
  }
  await Promise.all(running);
  if (failure) throw failure.error;
}

// Converts one file and hands its output to `place`. Resolves once the file
// is converted (or refused) with {result, convertSkins, skinsReason}, where
// result is the line to show or, for an output, the promise of what `place`
// makes of it: the next file can be read while it is placed. For a model,
// convertSkins says whether its companion skins are to be converted, and if
// not, skinsReason why. A small file is read whole at once (by `readSmall`),
// and its output is a Uint8Array; a large one is judged by its head, then
// read in pieces straight into the converter's memory and converted there,
// and its output is held there (see writePieces) until it is placed.
async function convertOne(entry, role, place, readSmall = (e) => e.file.arrayBuffer().then((b) => new Uint8Array(b))) {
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
    if (file.size <= smallFile) head = bytes = await readSmall(entry);
    else head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return unread(error);
  }
  try {
    convertedSize(role, head, file.size);
  } catch (error) {
    return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, head, path);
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
      return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, bytes, path);
    }
    return {result: place(entry, output), convertSkins: true};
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
      const placed = place(entry, output);
      resolve({result: placed, convertSkins: true});
      // The output is held until it is placed; how that ends is the result's to tell.
      return placed.catch(() => {});
    }).catch((error) => {
      reader.cancel().catch(() => {});
      streamsRead.delete(stream);
      if (stage === 'placing') return;
      if (stage === 'unread') resolve(unread(error));
      else resolve(role === 'skin' ? {result: refusal(error)} : modelRefusal(error, head, path));
    });
  });
}

// Writes an output beside its input, as m2lk-batch does: NAME_lk in the
// input's folder, replacing an older one. The browser writes to a temporary
// file and moves it into place on close, so a failed or cancelled write
// keeps the older one; but it makes NAME_lk, empty, as soon as it is named,
// so a write that does not end takes away a NAME_lk that was not there
// when the folder was listed.
async function writeBeside(entry, output) {
  const name = entry.name + '_lk';
  let handle = null;
  let writable = null;
  try {
    handle = await entry.folder.getFileHandle(name, {create: true});
    writable = await handle.createWritable();
    await writePieces(writable, output);
    if (cancelled) throw new Error('the run was cancelled');
    await writable.close();
  } catch (error) {
    await writable?.abort().catch(() => {});
    // The empty file made for it goes again. One that was not there when the
    // folder was listed but holds bytes now is another program's: kept.
    if (handle && !entry.outputThere) {
      const left = await handle.getFile().catch(() => null);
      if (left?.size === 0) await entry.folder.removeEntry(name).catch(() => {});
    }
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
// The streams of the large files being read.
const streamsRead = new Set();
const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

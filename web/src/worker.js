// The page's worker: plans and runs the conversions and builds the zip, so
// that the page's own thread only draws. Files come in as File objects (a
// reference, not a copy); each output goes back as a Blob made here, so the
// page never copies converted bytes itself.
//
// Messages in:
//   {type: 'add', entries: [{path, file}]}, as many as it takes, then
//   {type: 'convert'}: converts the files added since the last one
//   {type: 'zip', id, entries: [{name, blob}]}
// Messages out:
//   {type: 'ready', version}
//   {type: 'plan', items: [{path, role}], bytes, leftAlone}
//   {type: 'results', results: [{item, status, reason, output?: {name, blob, size}}],
//    progress: {done, found, bytesDone, bytesTotal}}
//       status: 'converted' | 'passedOver' | 'refused' | 'leftAlone'
//       Results are sent in batches, at most every 50 ms, so that many small
//       files do not flood the page's thread with messages.
//   {type: 'done'}
//   {type: 'zip', id, blob} or {type: 'zip', id, error}, with the id it was asked with
import {convertModel, convertInPlace, convertedSize, headSize, companionNames, outputName, modelOutcome, version} from './core.js';
import {plan} from './plan.js';
import {zipBlobs} from './zip.js';

self.postMessage({type: 'ready', version});

let added = [];

self.onmessage = async (event) => {
  const message = event.data;
  try {
    if (message.type === 'add') {
      added.push(...message.entries);
    } else if (message.type === 'convert') {
      const entries = added;
      added = [];
      await convertAll(entries);
    } else if (message.type === 'zip') {
      self.postMessage({type: 'zip', id: message.id, blob: await zipBlobs(message.entries)});
    }
  } catch (error) {
    const type = message.type === 'zip' ? 'zip' : 'failed';
    self.postMessage({type, id: message.id, error: String(error?.message ?? error)});
  }
};

async function convertAll(entries) {
  const {models, loneSkins, leftAlone} = plan(
    entries.map((e) => ({path: e.path, size: e.file.size})),
    companionNames,
  );
  // One line a file, in order: each model followed by the skins it names
  // that no earlier model named, then the skins no model names.
  const items = [];
  const itemOf = new Map(); // entry index -> item index
  const add = (index, role) => {
    if (itemOf.has(index)) return;
    itemOf.set(index, items.length);
    items.push({index, role});
  };
  for (const model of models) {
    add(model.index, 'model');
    for (const skin of model.skins) add(skin, 'skin');
  }
  for (const skin of loneSkins) add(skin, 'skin');

  const bytesTotal = items.reduce((sum, item) => sum + entries[item.index].file.size, 0);
  self.postMessage({
    type: 'plan',
    items: items.map((item) => ({path: entries[item.index].path, role: item.role})),
    bytes: bytesTotal,
    leftAlone,
  });

  let done = 0;
  let bytesDone = 0;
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

  for (const model of models) {
    const entry = entries[model.index];
    const outcome = await convertOne(entry, 'model');
    report(model.index, outcome.result);
    for (const skin of model.skins) {
      if (finished.has(skin)) continue;
      if (!outcome.convertSkins) {
        if (!leftAloneBy.has(skin)) leftAloneBy.set(skin, outcome.skinsReason);
        continue;
      }
      report(skin, (await convertOne(entries[skin], 'skin')).result);
    }
  }
  for (const [skin, reason] of leftAloneBy) {
    if (!finished.has(skin)) report(skin, {status: 'leftAlone', reason});
  }
  for (const skin of loneSkins) {
    if (!finished.has(skin)) report(skin, (await convertOne(entries[skin], 'skin')).result);
  }
  flush();
  self.postMessage({type: 'done'});
}

// Converts one file. For a model, also says whether its companion skins are
// to be converted, and if not, why.
async function convertOne(entry, role) {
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
  let head;
  try {
    head = new Uint8Array(await file.slice(0, headSize(role)).arrayBuffer());
  } catch (error) {
    return unread(error);
  }
  try {
    convertedSize(role, head, file.size);
  } catch (error) {
    return role === 'skin' ? {result: refusal(error)} : modelRefusal(error, head, path);
  }
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (error) {
    return unread(error);
  }
  if (role === 'skin') {
    try {
      // A skin keeps its size, so it is converted in the buffer it was read into.
      convertInPlace('skin', bytes, bytes.length);
      return {result: converted(path, bytes)};
    } catch (error) {
      return {result: refusal(error)};
    }
  }
  try {
    return {result: converted(path, convertModel(bytes)), convertSkins: true};
  } catch (error) {
    return modelRefusal(error, bytes, path);
  }
}

function modelRefusal(error, bytes, path) {
  const {passedOver, convertSkins, skinsReason} = modelOutcome(error, bytes, path);
  return {result: {...refusal(error), ...(passedOver ? {status: 'passedOver'} : {})}, convertSkins, skinsReason};
}

function converted(path, output) {
  const blob = new Blob([output], {type: 'application/octet-stream'});
  return {status: 'converted', output: {name: outputName(path), blob, size: output.byteLength}};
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

// The folder mode: a folder handle listed and planned, and each output
// written beside its input in it, as m2lk-batch writes NAME_lk.
import {outputName} from '../core.js';
import {dataSize, writePieces} from '../archive.js';
import {resultsOutbox} from './plan.js';
import {runGroups} from './run.js';

const isCandidate = (name) => !name.endsWith('_lk') && /\.(m2|skin)$/i.test(name);

// Files under a folder picked for the folder mode, with the folder handle of
// each. Only models and skins are opened (for their sizes); the rest are
// only counted. Each candidate also notes whether its output (NAME_lk) is
// in its folder already, which the listing tells without asking again.
export async function listFolder(top, prefix, cancelled) {
  const found = [];
  let said = performance.now();
  const walk = async (folder, prefix) => {
    const names = new Set();
    const here = [];
    for await (const handle of folder.values()) {
      if (cancelled()) throw new Error('the run was cancelled');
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
    if (cancelled()) throw new Error('the run was cancelled');
    await Promise.all(wanted.slice(at, at + 64).map(async (e) => {
      e.file = await e.handle.getFile();
      delete e.handle;
    }));
  }
  return found;
}

/**
 * The files under a folder picked by its handle to add to what is in, as
 * entries {path, file} (each path after `prefix`), in the order listed, every
 * file opened: the tree to pack and the patch copy every one, and the plan
 * counts their sizes. Each file is opened as soon as it is listed, up to
 * `lanes` at once, while the listing goes on.
 */
export async function listPicked(top, prefix, cancelled, lanes = 64) {
  const entries = [];
  const opening = new Set();
  let failure = null;
  let said = performance.now();
  const open = (entry, handle) => {
    const opened = handle
      .getFile()
      .then((file) => (entry.file = file), (error) => (failure ??= error))
      .finally(() => opening.delete(opened));
    opening.add(opened);
  };
  const walk = async (folder, prefix) => {
    for await (const handle of folder.values()) {
      if (cancelled()) throw new Error('the listing was cancelled');
      if (failure) throw failure;
      const path = prefix + handle.name;
      if (handle.kind === 'directory') {
        await walk(handle, path + '/');
        continue;
      }
      while (opening.size >= lanes) await Promise.race(opening);
      const entry = {path, file: null};
      entries.push(entry);
      open(entry, handle);
      if (performance.now() - said >= 100) {
        said = performance.now();
        self.postMessage({type: 'listing', found: entries.length});
      }
    }
  };
  try {
    await walk(top, prefix);
  } finally {
    // None is left opening when the listing ends, whichever way it ends.
    await Promise.all(opening);
  }
  if (failure) throw failure;
  if (cancelled()) throw new Error('the listing was cancelled');
  return entries;
}

/** Converts plan `p` into the listed folder, many files at once; resolves to the run's 'done' message. */
export async function folderRoute(p, cancelled) {
  const {flush, report} = resultsOutbox(p, 'm2lk');
  const place = async (k, entry, output) => {
    const name = outputName(entry.path);
    const size = dataSize(output);
    try {
      await writeBeside(entry, output, cancelled);
      return {status: 'converted', output: {name, size}};
    } catch (error) {
      if (cancelled()) return {status: 'cancelled', reason: 'the run was cancelled while its output was written, and the output removed'};
      return {status: 'refused', reason: `cannot write ${entry.name}_lk: ${error.message}`};
    }
  };
  await runGroups(p, 'm2lk', {lanes: 32, budget: 64 * 2 ** 20, ordered: false, place, report, cancelled});
  flush();
  return {type: 'done', cancelled: cancelled()};
}

// Writes an output beside its input, as m2lk-batch does: NAME_lk in the
// input's folder, replacing an older one. The browser writes to a temporary
// file and moves it into place on close, so a failed or cancelled write
// keeps the older one; but it makes NAME_lk, empty, as soon as it is named,
// so a write that does not end takes away a NAME_lk that was not there
// when the folder was listed.
async function writeBeside(entry, output, cancelled) {
  const name = entry.name + '_lk';
  let handle = null;
  let writable = null;
  try {
    handle = await entry.folder.getFileHandle(name, {create: true});
    writable = await handle.createWritable();
    await writePieces(writable, output);
    if (cancelled()) throw new Error('the run was cancelled');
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


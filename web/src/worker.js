// The page's worker: lists picked folders, plans and runs the conversions,
// and writes the outputs, so that the page's own thread only draws. Files
// come in as File objects or file-system handles (references, not copies).
// Each output is written where the run sends it as soon as it is made, and
// then let go: into a file the person picked (a zip, the patch archive, or
// the one output), or beside its input in a picked folder; or, where the
// browser can write no file, kept as a Blob for a download, up to a limit
// the page checks before the run. Each route is a file of its own in
// worker/, behind one run loop (worker/run.js) and one way of reading and
// converting a file (worker/read.js).
//
// What a run does with each file is m2lk-batch's rule (plan.js): under
// m2lk's names (NAME_lk) the models and skins converted; in the tree to
// pack (a zip of it, or the patch archive) every file below the names'
// root: conversions, and copies of the other files (textures, animation
// files, lk models with their skins, skins without their model), a refused
// model left out with its skins and animation files, a case variant of a
// model's skin (W00.SKIN beside w00.skin) failed, never packed.
//
// Messages in:
//   {type: 'add', entries: [{path, file}]}: adds to what is in, until a
//       'clear' (the same path twice is one input: the later file wins)
//   {type: 'clear'}: nothing is in
//   {type: 'plan', root?}: plans everything in, the names in the pack below
//       `root` ("" or a folder prefix ending in "/"; by default namesRoot's)
//   {type: 'list', pick: true, folder, prefix, root?}: lists a folder handle
//       picked, adds its files to what is in (each path after `prefix`) and
//       plans everything in, as 'plan' does; 'add', 'clear', 'plan' and this
//       'list' are taken in the order sent, each once the one before it ended
//   {type: 'list', folder}: lists the folder of a run in place and plans it
//       apart from what is in, which stays for another run
//   {type: 'older', id, file}: reads the tables of an older patch picked
//       (a File), to tell at once whether a patch can be added to it
//   {type: 'convert', route}: converts what was planned, where route is
//       {kind: 'zip', names: 'm2lk' | 'tree', handle}: a zip into the picked
//           file, of m2lk's outputs (NAME_lk) or of the tree to pack;
//       {kind: 'single', handle}: the one output of a one-file run, as itself;
//       {kind: 'patch', handle, compress?, older?}: the patch archive of the
//           tree to pack into the picked file, whole or not at all, as
//           m2lk-batch --mpq FILE -R [--compress] (compressed: written as
//           it is packed, one file at a time; over `older`, a File of the
//           archive it replaces, its entries carried over: made in memory);
//       {kind: 'zip', names, limit} or {kind: 'patch', limit} without a
//           handle: outputs kept as Blobs for the downloads below;
//       {kind: 'folder'}: each output beside its input in the listed folder;
//       a route with a handle has `made` when the save picker made its file
//       for this run: left empty by the run, it is removed
//   {type: 'cancel'}: stops the run after the file in hand, which is dropped
//   {type: 'zip', id, names}: a zip Blob of the outputs kept for downloads
//   {type: 'mpq', id, compress?, older?}: a patch archive Blob of them
//   {type: 'output', item}: the Blob of one kept output
// Messages out:
//   {type: 'ready', version}
//   {type: 'listing', found}: files found so far while listing a folder
//   {type: 'plan', items: [{path, name, role, size, group, orphan?, of?}], leftAlone,
//    skipped, files, bytes, zipBytes, treeZipBytes, archiveBytes, archiveRefused?,
//    root, knownRoot, inputs?}
//       role: 'model' | 'skin' | 'animation' | 'copy' | 'variant'; name: in
//       the pack below `root`, null outside it; group: the item index of the
//       model it goes with, or its own; orphan: a skin without its model;
//       of: a case variant's companion skin, by item;
//       leftAlone: the files that are no model or skin; skipped: those that
//       are never inputs (outputs beside their inputs, m2lk's temporary
//       files); inputs: what is in by top folder, [{name, files, bytes}];
//       bytes: the models' and skins'; zipBytes, treeZipBytes,
//       archiveBytes: the zip of m2lk's outputs, the zip of the tree and the
//       patch archive if every file converts; archiveRefused: why no patch
//       archive can be made of them at all; knownRoot: the root is the
//       default one, above a folder the client knows
//   {type: 'results', results: [{item, status, reason?, output?: {name, size, kept?}}],
//    progress: {done, found, bytesDone, bytesTotal}}
//       status: 'converted' | 'copied' | 'passedOver' | 'refused' | 'leftAlone'
//       | 'leftOut' | 'cancelled'. Results are sent in batches, at most every
//       50 ms, so that many small files do not flood the page's thread.
//   {type: 'stage', stage}: 'listing' (a folder), 'converting' (the patch's
//       judging of each file by its head), 'writing' (outputs going into the
//       picked file), 'finishing' (the last output is in, the file is being
//       finished)
//   {type: 'done', cancelled, lost?, discarded?, written?, removed?}: lost is why the
//       picked file could not be written (nothing converted into it can be
//       had); discarded: a patch archive cancelled before it was whole, not
//       kept; written: {name, bytes, entries, carried} of the picked file
//       written (a zip's carried is 0); removed: the name of the empty file
//       the save picker made, removed as the run wrote nothing into it
//   {type: 'zip', id, blob} or {type: 'zip', id, error}
//   {type: 'mpq', id, blob, left: [{path, reason}]} or {type: 'mpq', id, error}
//       left: the outputs the archive cannot hold, left out of it
//   {type: 'refused', reason, removed?}: the patch archive cannot be made of
//       what was planned; nothing was converted or written
//   {type: 'older', id, entries} or {type: 'older', id, error}: the older
//       patch read (its entries counted), or why no patch can be added to it
//   {type: 'output', item, blob}
//   {type: 'failed', error, removed?}
import {archiveOver} from 'm2lk';
import {version} from './core.js';
import {planAll} from './worker/plan.js';
import {folderRoute, listFolder, listPicked} from './worker/route-folder.js';
import {downloadRoute, keptPatch, keptZip} from './worker/route-downloads.js';
import {patchRoute} from './worker/route-patch.js';
import {zipRoute} from './worker/route-zip.js';

self.postMessage({type: 'ready', version});

// What is in, by path (the later file wins), until a 'clear'; the plan of
// it; and the plan of the folder of a run in place, apart from it, so that
// the picks are still in after that run.
let added = new Map();
let planned = null;
let inPlace = null;
let cancelled = false;
const isCancelled = () => cancelled;
// The outputs of the last run for downloads, by item, until the next run.
let kept = new Map();
// Work that takes turns: each piece starts once the one before it has
// ended, failed or not.
const inTurns = () => {
  let turn = Promise.resolve();
  return (work) => {
    const done = turn.then(work);
    turn = done.catch(() => {});
    return done;
  };
};

// The checks of an older patch and the patches made over one take turns.
const overInTurn = inTurns();

// What is picked is taken in the order it was picked: while a folder picked
// by its handle is listed, the files, clears and plans sent after it wait
// their turn, so that a quick second pick neither lands before the folder's
// files (its own line above the folder's) nor is planned without them, and
// a clear clears what was listed before it.
const inPickTurn = inTurns();

// The same path again keeps its place in what is in (its folder's line), with the later file.
function add(entries) {
  for (const entry of entries) added.set(entry.path, entry);
}

// The plan of everything in, under `root`, with what is in by top folder
// (counted here, where the Files' sizes cost the page's thread nothing).
function planAdded(root) {
  kept = new Map();
  planned = planAll([...added.values()], root, {inputs: true});
}

self.onmessage = async (event) => {
  const message = event.data;
  try {
    if (message.type === 'add') {
      await inPickTurn(() => add(message.entries));
    } else if (message.type === 'clear') {
      await inPickTurn(() => {
        added = new Map();
        planned = null;
      });
    } else if (message.type === 'list' && message.pick) {
      // A folder picked by its handle adds to what is in, as any pick does.
      await inPickTurn(async () => {
        cancelled = false;
        self.postMessage({type: 'stage', stage: 'listing'});
        add(await listPicked(message.folder, message.prefix ?? '', isCancelled));
        planAdded(message.root);
      });
    } else if (message.type === 'list') {
      cancelled = false;
      self.postMessage({type: 'stage', stage: 'listing'});
      kept = new Map();
      inPlace = planAll(await listFolder(message.folder, '', isCancelled));
    } else if (message.type === 'plan') {
      await inPickTurn(() => planAdded(message.root));
    } else if (message.type === 'older') {
      // An older patch picked: its tables read now, so that a file that is
      // no archive (or one that cannot be carried over) is refused at once.
      const {file, id} = message;
      const told = await overInTurn(async () => {
        const over = await archiveOver([], file);
        over.close();
        return over.olderEntries;
      }).then(
        (entries) => ({entries: entries.length}),
        (error) => ({error: String(error?.reason ?? error?.message ?? error)}),
      );
      self.postMessage({type: 'older', id, ...told});
    } else if (message.type === 'convert') {
      cancelled = false;
      const route = message.route;
      const p = route.kind === 'folder' ? inPlace : planned;
      // The downloads kept are this run's alone.
      if (!route.handle && route.kind !== 'folder') kept = new Map();
      let end;
      let failure = null;
      try {
        if (route.kind === 'folder') end = await folderRoute(p, isCancelled);
        else if (!route.handle) end = await downloadRoute(p, route, kept, isCancelled);
        else if (route.kind === 'patch') end = await overInTurn(() => patchRoute(p, route, isCancelled));
        else end = await zipRoute(p, route, isCancelled);
      } catch (error) {
        failure = error;
      }
      // A picked file the run left empty holds nothing: where the save
      // picker made it for this run, it goes again, so that no empty file
      // stands where the person chose to save.
      const removed = route.handle && route.made ? await removeEmpty(route.handle) : null;
      if (failure) throw Object.assign(failure, {removed});
      self.postMessage({...end, ...(removed ? {removed} : {})});
    } else if (message.type === 'cancel') {
      cancelled = true;
    } else if (message.type === 'zip') {
      self.postMessage({type: 'zip', id: message.id, blob: await keptZip(kept, message.names)});
    } else if (message.type === 'mpq') {
      const made = await (message.older ? overInTurn(() => keptPatch(kept, message)) : keptPatch(kept, message));
      self.postMessage({type: 'mpq', id: message.id, ...made});
    } else if (message.type === 'output') {
      self.postMessage({type: 'output', item: message.item, blob: kept.get(message.item)?.blob ?? null});
    }
  } catch (error) {
    const type = message.type === 'zip' || message.type === 'mpq' ? message.type : 'failed';
    self.postMessage({type, id: message.id, error: String(error?.message ?? error), ...(error?.removed ? {removed: error.removed} : {})});
  }
};

// Removes the file of `handle` if it is empty; returns its name if it did.
// The browser lets a page remove a file it may write (Chromium's
// FileSystemHandle.remove); where it does not, the file stays, and so does
// its name in the page's words.
async function removeEmpty(handle) {
  try {
    const file = await handle.getFile();
    if (file.size !== 0 || typeof handle.remove !== 'function') return null;
    await handle.remove();
    return handle.name;
  } catch {
    return null;
  }
}

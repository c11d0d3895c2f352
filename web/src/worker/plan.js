// The plan of what was added: each file's role and its name in the pack
// below the names' root, with the sizes the page checks before a run, sent
// to the page; and the results of a run as they come.
import {companionNames, outputName} from '../core.js';
import {namesRoot, packName, packPlan} from '../plan.js';
import {patchLayout, zipNameLength, zipSize} from '../archive.js';
import {addInputs} from '../state.js';
import {takes} from './run.js';

// A file of 2 GiB or more is refused for its size alone, and makes none.
const tooLarge = 2 ** 31;

/**
 * Plans `entries` ({path, file}) under the names' root `root` (the default
 * one, namesRoot's, when it is undefined), tells the page, and returns what
 * a run needs: the entries, the items ({index, role, group, orphan?, name}),
 * each model's skins by item (skinsOf) and the root. With `inputs`, what is
 * in by top folder (state.js's addInputs) goes to the page with the plan.
 * Each File's size is read once, here.
 */
export function planAll(entries, root, {inputs = false} = {}) {
  const sizes = entries.map((e) => e.file?.size ?? 0);
  const listed = entries.map((e, k) => ({path: e.path, size: sizes[k]}));
  const {items, skinsOf, leftAlone, skipped} = packPlan(listed, companionNames);
  const chosen = namesRoot(items.map((item) => entries[item.index].path));
  root ??= chosen.root;
  const pathOf = (item) => entries[item.index].path;
  const size = (item) => sizes[item.index];
  for (const item of items) item.name = packName(pathOf(item), root);
  const converts = items.filter((item) => item.role === 'model' || item.role === 'skin');
  const bytes = converts.reduce((sum, item) => sum + size(item), 0);
  // The zips' sizes if every file converts, from the file list alone: a
  // model grows by 100 bytes a camera, which only its head tells, so the
  // run itself also keeps to the limit.
  const zipOf = (list, name) => zipSize(list.filter((item) => size(item) < tooLarge).map((item) => ({nameBytes: zipNameLength(name(item)), size: size(item)})));
  const packed = items.filter((item) => item.name !== null && item.role !== 'variant' && size(item) < tooLarge);
  // The same for the patch archive, under the names in the pack.
  let archiveBytes = 0;
  let archiveRefused;
  try {
    archiveBytes = patchLayout(packed.map((item) => ({name: item.name, size: size(item)}))).layout.size;
  } catch (error) {
    archiveRefused = String(error?.reason ?? error?.message ?? error);
  }
  self.postMessage({
    type: 'plan',
    items: items.map((item) => ({
      path: pathOf(item), name: item.name, role: item.role, size: size(item), group: item.group, ...(item.orphan ? {orphan: true} : {}),
      ...(item.of !== undefined ? {of: item.of} : {}),
    })),
    leftAlone,
    skipped,
    files: new Set(entries.map((e) => e.path)).size,
    bytes,
    zipBytes: zipOf(converts, (item) => outputName(pathOf(item))),
    treeZipBytes: zipOf(packed, (item) => item.name),
    archiveBytes,
    ...(archiveRefused ? {archiveRefused} : {}),
    root,
    knownRoot: chosen.known && root === chosen.root,
    ...(inputs ? {inputs: addInputs([], listed, new Map())} : {}),
  });
  return {entries, items, skinsOf, root};
}

// The results of a run as they come, by item, sent to the page with its
// progress at most every 50 ms, and at once by flush(); the progress counts
// the items a route in `mode` takes (see run.js) and their bytes.
export function resultsOutbox({entries, items}, mode) {
  const taken = items.filter((item) => takes(mode, item));
  const found = taken.length;
  const bytesTotal = taken.reduce((sum, item) => sum + (entries[item.index].file?.size ?? 0), 0);
  let done = 0;
  let bytesDone = 0;
  let outbox = [];
  let sent = 0;
  const flush = () => {
    self.postMessage({type: 'results', results: outbox, progress: {done, found, bytesDone, bytesTotal}});
    outbox = [];
    sent = performance.now();
  };
  const report = (item, result) => {
    done += 1;
    bytesDone += entries[items[item].index].file?.size ?? 0;
    outbox.push({item, ...result});
    if (performance.now() - sent >= 50) flush();
  };
  return {flush, report};
}


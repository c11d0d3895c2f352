// The patch archive into a picked file: the tree to pack, the same bytes as
// m2lk-batch --mpq FILE -R makes of the same tree. Its files are written in
// the byte order of their names, framed by a header and tables that depend
// on every name and size, so the run goes in two passes: each file is
// first judged by its head alone (what the conversion would refuse, and the
// output's size, are told there; a copy's size is its file's), then the
// archive is laid out of the outputs to be, and the files are converted in
// the archive's order, each one written before the next is read; a copy is
// handed to the browser as its File, which it writes without the page
// reading it. Added to an older patch (the user's File), its entries but
// those the tree replaces are carried over, handed to the browser as slices
// of that File: the older patch is never read whole. Nothing is written
// when the archive cannot be made (an older patch refused included); an
// archive that does not end (a cancel, a file changed since it was judged,
// no room) is dropped whole, and the picked file left as it was.
import {writeArchiveOver} from 'm2lk';
import {dataSize, fileSink, patchLayout, patchName} from '../archive.js';
import {resultsOutbox} from './plan.js';
import {convertOne, judgeOne} from './read.js';
import {walkGroups} from './run.js';

/**
 * Judges every file of plan `p` by the pack's rules, many at once. Returns
 * the files to be written, in plan order ({item, role, size, copied}), and
 * reports through `report` each one that is not; null when cancelled.
 */
export async function judgePack(p, report, cancelled) {
  const {entries, items} = p;
  const judged = new Map(); // item -> {role, size, copied}
  const {tasks} = walkGroups(p, 'pack', {
    convert: async (k, role) => {
      const outcome = await judgeOne(entries[items[k].index], role, {copyLk: true});
      if (outcome.result) report(k, outcome.result);
      else judged.set(k, {role, size: outcome.size, copied: Boolean(outcome.copied)});
      return outcome;
    },
    copy: async (k) => judged.set(k, {role: items[k].role, size: entries[items[k].index].file.size, copied: true}),
    report,
  });
  // Many heads asked for at once: each read waits on the browser far more
  // than on this thread.
  let next = 0;
  const lane = async () => {
    while (next < tasks.length && !cancelled()) await tasks[next++].run(cancelled);
  };
  await Promise.all(Array.from({length: 16}, lane));
  if (cancelled()) return null;
  return [...judged].sort((a, b) => a[0] - b[0]).map(([item, j]) => ({item, ...j}));
}

/**
 * Writes plan `p`'s patch archive into `route.handle`. Resolves to the run's
 * 'done' message, or 'refused' when no archive can be made of its files.
 */
export async function patchRoute(p, route, cancelled) {
  const {entries, items} = p;
  const {flush, report} = resultsOutbox(p, 'pack');
  self.postMessage({type: 'stage', stage: 'converting'});
  const outputs = await judgePack(p, report, cancelled);
  if (!outputs) return {type: 'done', cancelled: true};
  let planned;
  try {
    // A compressed archive's size is known once each file is packed: its
    // names alone are judged here, and its size at the end.
    planned = patchLayout(outputs.map((o) => ({name: items[o.item].name, size: route.compress ? 0 : o.size})));
  } catch (error) {
    return {type: 'refused', reason: String(error?.reason ?? error?.message ?? error)};
  }
  for (const {index, reason} of planned.left) report(outputs[index].item, {status: 'refused', reason: `not in ${patchName}: ${reason}`});
  flush();

  // Each file's bytes, made when asked for: the next ones in the archive's
  // order are made while this one is written, so that reads and conversions
  // overlap the writes, `ahead` + 1 files in hand at most.
  const produce = (k) => {
    const {item, role, size, copied} = outputs[planned.kept[k]];
    const entry = entries[items[item].index];
    const name = items[item].name;
    return (async () => {
      if (cancelled()) throw new Error('the run was cancelled');
      // In a compressed archive, what it stores of a file (`stored`, which
      // its release tells) is what the report gives, as m2lk-batch does.
      const output = (bytes, stored) => ({name, size: bytes, ...(stored === undefined ? {} : {stored})});
      if (copied) return {data: entry.file, release: (stored) => report(item, {status: 'copied', output: output(size, stored)})};
      // The output (a large one a Blob of slices of its input and of its
      // converted records) is held until it is written and let go.
      let made = null;
      let release;
      const released = new Promise((resolve) => (release = resolve));
      const outcome = await convertOne(entry, role, (e, bytes) => {
        made = bytes;
        return released.then((stored) => ({status: 'converted', output: output(dataSize(bytes), stored)}));
      });
      if (!made) {
        const result = await outcome.result;
        throw new Error(`${entry.path}: changed since the archive was laid out: ${result.reason}`);
      }
      outcome.result.then((result) => report(item, result));
      return {data: made, release};
    })();
  };
  const order = planned.layout.order;
  const after = new Map(order.map((k, j) => [k, order[j + 1]]));
  const made = new Map(); // file -> the promise of its bytes, made ahead
  self.postMessage({type: 'stage', stage: 'writing'});
  const files = planned.kept.map((at, k) => ({
    name: items[outputs[at].item].name,
    size: outputs[at].size,
    bytes: () => {
      const bytes = made.get(k) ?? produce(k);
      made.delete(k);
      const next = after.get(k);
      if (next !== undefined && !cancelled()) {
        const ahead = produce(next);
        ahead.catch(() => {}); // told when it is asked for
        made.set(next, ahead);
      }
      return bytes;
    },
  }));
  let lost = null;
  let discarded = false;
  let told = null; // the older patch's entries, as the report tells them
  try {
    const sink = fileSink(await route.handle.createWritable());
    const close = sink.close;
    sink.close = () => {
      flush();
      self.postMessage({type: 'stage', stage: 'finishing'});
      return close();
    };
    told = await writeStreamed(files, route, sink);
  } catch (error) {
    // What was made ahead is let go.
    for (const bytes of made.values()) bytes.then(({release}) => release(), () => {});
    if (cancelled()) discarded = true;
    else if (Number.isInteger(error?.file)) lost = `${files[error.file].name}: ${error.reason}`;
    else lost = String(error?.message ?? error);
  }
  flush();
  const written = lost || discarded ? null : await writtenArchive(route.handle, files.length).catch(() => null);
  if (written && told) written.older = {name: route.older.name, entries: told};
  return {type: 'done', cancelled: cancelled(), ...(lost ? {lost} : {}), ...(discarded ? {discarded} : {}), ...(written ? {written} : {})};
}

// What the archive written into `handle` holds, from its header: its size,
// its entries (the block table's, less the (listfile)), and of those the
// ones carried over from an older archive (beside the run's `given` files).
async function writtenArchive(handle, given) {
  const file = await handle.getFile();
  const head = new DataView(await file.slice(0, 32).arrayBuffer());
  const entries = head.getUint32(28, true) - 1;
  return {name: handle.name, bytes: file.size, entries, carried: entries - given};
}

/** Rethrows the package's refusal of the `older` patch (a File) with its name in front. */
export const namingOlder = (older) => (error) => {
  throw error?.older ? new Error(`${older.name}: ${error.reason}`) : error;
};

// The patch archive written as it is made, one file in hand at a time (and
// those made ahead), each file's bytes asked for in the archive's order
// (of its names) once the one before it is written, and let go once
// written: a copy's File handed to the browser unread, as are the carried
// entries of an older archive (`route.older`), slices of its File (but one
// whose key is bound to its place, which moves: read and re-keyed by the
// package in pieces). The loop is the package's writeArchiveOver, over the
// older archive or none, the bytes of makeArchive(files, {compress,
// older}); the page's own reporting is its `written` hook, which lets each
// file's bytes go with what the archive stores of it. Returns the older
// archive's entries as the report tells them, or null without one.
async function writeStreamed(files, route, sink) {
  const compress = Boolean(route.compress);
  const older = route.older ?? null;
  const releases = new Map(); // file -> the release of its bytes in hand
  const sources = files.map((f, i) => ({
    name: f.name,
    size: f.size,
    bytes: async () => {
      const {data, release} = await f.bytes();
      releases.set(i, release);
      return data;
    },
  }));
  const written = (i, stored) => {
    releases.get(i)?.(stored);
    releases.delete(i);
  };
  let framed;
  try {
    framed = await (older
      ? writeArchiveOver(sources, older, sink, {compress, written}).catch(namingOlder(older))
      : writeArchiveOver(sources, null, sink, {compress, written}));
    await sink.close();
  } catch (error) {
    await sink.abort().catch(() => {});
    throw error;
  }
  return framed.olderEntries ?? null;
}

// Where the browser can write no file: each output kept as a Blob until the
// next run, up to a limit the page checks before the run, and offered as
// downloads: one output, a zip of them or the patch archive, each made of
// the kept Blobs (a copy's Blob is its File, and a large output's is made of
// slices of its input: nothing is read to keep them).
import {makeArchive, writeArchiveOver} from 'm2lk';
import {crc32, blobSink, dataSize, patchLayout, writePatch, zipWriter} from '../archive.js';
import {resultsOutbox} from './plan.js';
import {crcInSteps} from './read.js';
import {runGroups} from './run.js';
import {namingOlder} from './route-patch.js';
import {zipEntryName, zipMode} from './route-zip.js';

const mib = (bytes) => (bytes / 2 ** 20).toFixed(0);

/**
 * Converts plan `p` for downloads, into `kept` (item -> {name, packName,
 * path, blob, size, crc, copied}): route.kind 'zip' with route.names, or
 * 'patch' (the tree to pack), within route.limit bytes of outputs. Resolves
 * to the run's 'done' message.
 */
export async function downloadRoute(p, route, kept, cancelled) {
  const mode = route.kind === 'patch' ? 'pack' : zipMode(route.names);
  const {flush, report} = resultsOutbox(p, mode);
  let keptBytes = 0;
  const place = async (k, entry, output, copied, turn, given) => {
    const name = zipEntryName(p, k, entry, 'm2lk');
    const size = dataSize(output);
    if (keptBytes + size > route.limit) {
      return {
        status: 'refused',
        reason: `not kept: the outputs pass the ${mib(route.limit)} MiB this page offers as a download; convert fewer files at once`,
      };
    }
    keptBytes += size;
    let blob = output;
    let crc = given ?? null; // a copy's is taken when a zip asks for it
    if (output instanceof Uint8Array) {
      // The Blob copies the bytes now; the CRC is taken of the same bytes.
      blob = new Blob([output], {type: 'application/octet-stream'});
      crc = crc32(output);
    }
    kept.set(k, {name, packName: p.items[k].name, path: entry.path, blob, size, crc, copied});
    const shown = mode === 'pack' ? p.items[k].name : name;
    return {status: copied ? 'copied' : 'converted', output: {name: shown, size, kept: true}};
  };
  await runGroups(p, mode, {lanes: 8, budget: 64 * 2 ** 20, ordered: false, place, report, cancelled, withCrc: route.kind === 'zip'});
  flush();
  return {type: 'done', cancelled: cancelled()};
}

/** A zip Blob of the kept outputs: under m2lk's names (conversions alone) or as the tree to pack. */
export async function keptZip(kept, names) {
  const writer = zipWriter(blobSink('application/zip'));
  for (const e of kept.values()) {
    if (names === 'tree' ? e.packName === null : e.copied) continue;
    e.crc ??= await crcInSteps(e.blob);
    await writer.add(names === 'tree' ? e.packName : e.name, e.blob, e.size, e.crc);
  }
  return writer.finish();
}

/**
 * The patch archive Blob of the kept outputs under their names in the pack,
 * and the outputs it cannot hold ({path, reason}). Over an `older` archive
 * (a File) it is made by the package's writeArchiveOver, its carried
 * entries slices of that File (which may be far larger than the downloads
 * kept); compressed without one, in memory by its makeArchive, as the
 * outputs are held in memory anyway.
 */
export async function keptPatch(kept, {compress = false, older = null} = {}) {
  const outputs = [...kept.values()].filter((e) => e.packName !== null);
  const {kept: holds, left} = patchLayout(outputs.map((e) => ({name: e.packName, size: e.size})));
  const leftOut = left.map(({index, reason}) => ({path: outputs[index].path, reason}));
  if (older) {
    const files = holds.map((i) => ({name: outputs[i].packName, size: outputs[i].size, bytes: async () => outputs[i].blob}));
    const sink = blobSink('application/octet-stream');
    await writeArchiveOver(files, older, sink, {compress}).catch(namingOlder(older));
    return {blob: await sink.close(), left: leftOut};
  }
  if (compress) {
    const files = [];
    for (const i of holds) files.push({name: outputs[i].packName, bytes: new Uint8Array(await outputs[i].blob.arrayBuffer())});
    const bytes = makeArchive(files, {compress});
    return {blob: new Blob([bytes], {type: 'application/octet-stream'}), left: leftOut};
  }
  const files = holds.map((i) => ({name: outputs[i].packName, size: outputs[i].size, bytes: async () => outputs[i].blob}));
  return {blob: await writePatch(files, blobSink('application/octet-stream')), left: leftOut};
}

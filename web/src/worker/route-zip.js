// A zip into a picked file, written as the run goes: under m2lk's names
// (NAME_lk, the conversions alone) or as the tree to pack (every file of
// the pack under its name below the names' root, as m2lk-batch --into DIR
// -R writes it); or the one output of a run of one file, as itself.
// What was written is a whole zip even after a cancel: the outputs in it
// are whole, and those in hand were never added.
import {outputName} from '../core.js';
import {dataSize, fileSink, singleWriter, zipWriter} from '../archive.js';
import {resultsOutbox} from './plan.js';
import {crcInSteps} from './read.js';
import {runGroups} from './run.js';

/** The mode of the run loop a zip of `names` ('m2lk' or 'tree') takes. */
export const zipMode = (names) => (names === 'tree' ? 'pack' : 'm2lk');

/** A zip's entry name for item `k` of plan `p`, converted from `entry`. */
export const zipEntryName = (p, k, entry, names) => (names === 'tree' ? p.items[k].name : outputName(entry.path));

/** Converts plan `p` into `route.handle`: a zip of route.names, or (kind 'single') the one output; resolves to the run's 'done' message. */
export async function zipRoute(p, route, cancelled) {
  const single = route.kind === 'single';
  const mode = single ? 'm2lk' : zipMode(route.names);
  const {flush, report} = resultsOutbox(p, mode);
  const writable = await route.handle.createWritable();
  const writer = single ? singleWriter(fileSink(writable)) : zipWriter(fileSink(writable));
  let lost = null;
  let added = 0;
  // The CRC is taken while the outputs before this one are written: of a
  // large conversion, from the read that converted it; of a copy, as the
  // browser reads the file, which it reads again to write it.
  const place = async (k, entry, output, copied, turn, given) => {
    const name = zipEntryName(p, k, entry, route.names);
    const size = dataSize(output);
    const crc = single ? 0 : given ?? (await crcInSteps(output));
    return turn.inTurn(async () => {
      if (cancelled()) return {status: 'cancelled', reason: 'the run was cancelled before its output was written'};
      if (lost) throw lost;
      try {
        await writer.add(name, output, size, crc);
        added += 1;
      } catch (error) {
        lost ??= error;
        throw error;
      }
      return {status: copied ? 'copied' : 'converted', output: {name, size}};
    });
  };
  let failed = null;
  self.postMessage({type: 'stage', stage: 'writing'});
  try {
    await runGroups(p, mode, {lanes: 4, budget: 160 * 2 ** 20, ordered: true, place, report, cancelled, withCrc: !single});
    flush();
    self.postMessage({type: 'stage', stage: 'finishing'});
    await writer.finish();
  } catch (error) {
    // The picked file cannot be written (no room, say): nothing in it can be had.
    failed = String(error?.message ?? error);
    await writable.abort().catch(() => {});
    flush();
  }
  const written = failed ? null : {name: route.handle.name, bytes: (await route.handle.getFile().catch(() => null))?.size ?? 0, entries: added, carried: 0};
  return {type: 'done', cancelled: cancelled(), ...(failed ? {lost: failed} : {}), ...(written ? {written} : {})};
}

// The one run loop of the routes that write as they convert (a zip, the
// folder, downloads): what becomes of each file, by m2lk-batch's rules, in
// one of two modes, and the order and overlap of the work.
//  - 'm2lk': the outputs are m2lk's own (NAME_lk): models and their skins
//    converted, a skin without its model converted on its own, an lk
//    model passed over and its skins left alone; nothing else is touched;
//  - 'pack': the tree to pack (m2lk-batch --into DIR -R): every file below
//    the names' root, a model converted with its skins and its animation
//    files copied, an lk model copied with them, a refused model left out
//    with them, every other file (a skin without its model too) copied, a
//    case variant of a model's skin failed (variantFailure), never copied;
//    under m2lk's names it is left alone, as m2lk-batch leaves it beside
//    the inputs.
// The judging pass of the patch archive follows the same rules (walkGroups).
import {caseVariantReason} from '../plan.js';
import {convertOne, smallReads} from './read.js';

export const leftOutWith = (path) => ({status: 'leftOut', reason: `its model ${path} is refused, so it is left out with it`});
export const outsideRoot = (root) => ({status: 'leftOut', reason: `it lies outside ${root}, the folder the names in the pack start from`});
export const variantFailure = (path) => ({status: 'refused', reason: caseVariantReason(path)});

/** The items a route in `mode` takes: all in the pack; models and skins for m2lk's outputs. */
export const takes = (mode, item) => mode === 'pack' || item.role === 'model' || item.role === 'skin';

/**
 * Walks the items of plan `p` as m2lk-batch decides them, group by group,
 * with `act` doing the work of each file:
 *   act.convert(k, role) resolves to convertOne's outcome (its fate, in the
 *   pack, an lk model's copy done); act.copy(k) copies a file as it is;
 *   act.report(k, result) says what became of one that is not written.
 * Returns the groups as tasks {items, run} for runGroups; a group is a model
 * with its companions, or a file alone. Models that name the same skins
 * (wolf.m2 and wolf.M2) are one task, taken in path order. Returns also
 * leftAlone(), which reports the skins no model converted, once all ran.
 */
export function walkGroups(p, mode, act) {
  const {items, skinsOf, entries} = p;
  const pathOf = (k) => entries[items[k].index].path;
  const members = new Map(); // model item -> its companions' items, in the pack
  items.forEach((item, k) => {
    if (item.group !== k) members.get(item.group).push(k);
    else if (item.role === 'model') members.set(k, []);
  });
  const taken = new Set();
  const leftAloneBy = new Map();
  const runModel = async (k) => {
    if (mode === 'm2lk') {
      taken.add(k);
      const outcome = await act.convert(k, 'model');
      for (const skin of skinsOf.get(k)) {
        if (taken.has(skin)) continue;
        if (!outcome.convertSkins) {
          if (!leftAloneBy.has(skin)) leftAloneBy.set(skin, outcome.skinsReason);
          continue;
        }
        taken.add(skin);
        await act.convert(skin, 'skin');
      }
      return;
    }
    if (items[k].name === null) {
      for (const m of [k, ...members.get(k)]) act.report(m, outsideRoot(p.root));
      return;
    }
    const {fate} = await act.convert(k, 'model');
    for (const m of members.get(k)) {
      if (fate === 'refuse') act.report(m, leftOutWith(pathOf(k)));
      else if (fate === 'copy' || items[m].role === 'animation') await act.copy(m);
      else await act.convert(m, 'skin');
    }
  };
  const runAlone = async (k) => {
    if (mode === 'm2lk') return act.convert(k, 'skin');
    if (items[k].name === null) return act.report(k, outsideRoot(p.root));
    if (items[k].role === 'variant') return act.report(k, variantFailure(pathOf(items[k].of)));
    return act.copy(k);
  };
  const tasks = [];
  const byStem = new Map();
  items.forEach((item, k) => {
    if (item.group !== k || !takes(mode, item)) return;
    if (item.role !== 'model') {
      tasks.push({items: [k], run: () => runAlone(k)});
      return;
    }
    // In any ASCII case, as skins are found (Tiger.M2 and tiger.m2 may name one).
    const stem = pathOf(k).slice(0, -3).replace(/[A-Z]/g, (c) => c.toLowerCase());
    const task = byStem.get(stem);
    if (task) {
      task.models.push(k);
      task.items.push(k, ...(mode === 'pack' ? members.get(k) : skinsOf.get(k)));
      return;
    }
    const models = [k];
    const group = {
      models,
      items: [k, ...(mode === 'pack' ? members.get(k) : skinsOf.get(k))],
      run: async (cancelled) => {
        for (const model of models) if (!cancelled()) await runModel(model);
      },
    };
    byStem.set(stem, group);
    tasks.push(group);
  });
  // The skins no model converted, once every group has run.
  const leftAlone = () => {
    for (const [skin, reason] of leftAloneBy) if (!taken.has(skin)) act.report(skin, {status: 'leftAlone', reason});
  };
  return {tasks, leftAlone};
}

/**
 * Runs a route that writes as it converts: each file of plan `p` converted
 * or copied by walkGroups' rules and handed to `place(k, entry, output,
 * copied, turn, crc)`, which resolves to the line to show (`crc`, with
 * `withCrc`, is the CRC-32 of a large conversion's output, taken as it was
 * read). Outputs go in plan
 * order when `ordered` (into one picked file): each group's after those of
 * the group before it, in turn; a group is converted while those before it
 * are written, so that reads and conversions overlap the writes, its
 * outputs waiting in hand for their turn. Up to `lanes` groups run at
 * once, within `budget` bytes of inputs held (one alone always runs).
 * Throws what a placing threw; the groups running are waited for first.
 */
export async function runGroups(p, mode, {lanes, budget, ordered, place, report, cancelled, withCrc = false}) {
  const {entries, items} = p;
  const order = items.flatMap((item, k) => (takes(mode, item) && (item.role === 'model' || item.role === 'skin') ? [k] : []));
  const readSmall = smallReads(entries, order.map((k) => items[k].index));
  const cancelledLine = {status: 'cancelled', reason: 'the run was cancelled before its output was written'};
  const makeAct = (turn) => ({
    convert: async (k, role) => {
      const entry = entries[items[k].index];
      const outcome = await convertOne(entry, role, (e, output, copied, crc) => (cancelled() ? cancelledLine : place(k, e, output, copied, turn, crc)), {
        readSmall: (e) => readSmall(e, items[k].index),
        copyLk: mode === 'pack',
        withCrc,
      });
      turn.placing.push(Promise.resolve(outcome.result).then((result) => report(k, result)));
      return outcome;
    },
    copy: async (k) => {
      const entry = entries[items[k].index];
      const placed = cancelled() ? cancelledLine : place(k, entry, entry.file, true, turn);
      turn.placing.push(Promise.resolve(placed).then((result) => report(k, result)));
    },
    report,
  });
  let lastTurn = Promise.resolve();
  const newTurn = () => {
    const before = lastTurn;
    let release;
    // A group's turn ends once its own outputs are placed and the turn of
    // the group before it has ended: a group that places nothing (an lk
    // model passed over with its skins) never lets the next one write
    // before the groups ahead of it.
    const own = new Promise((resolve) => (release = resolve));
    lastTurn = before.then(() => own);
    let last = ordered ? before : Promise.resolve();
    return {
      placing: [],
      // Runs `write` once the group's output before it is placed, or, for its
      // first, once the group before it has ended.
      inTurn(write) {
        const placed = last.then(write);
        last = placed.catch(() => {});
        return placed;
      },
      release,
    };
  };
  // The acts of the group running: walkGroups is told them through one act
  // that hands each call to the act of the group it belongs to.
  const actOf = new Map();
  const act = {
    convert: (k, role) => actOf.get(k).convert(k, role),
    copy: (k) => actOf.get(k).copy(k),
    report,
  };
  const {tasks, leftAlone} = walkGroups(p, mode, act);
  await inLanes(lanes, budget, tasks.map((task) => ({
    bytes: task.items.reduce((sum, k) => sum + (entries[items[k].index].file?.size ?? 0), 0),
    run: async () => {
      const turn = newTurn();
      const own = makeAct(turn);
      for (const k of task.items) actOf.set(k, own);
      try {
        if (!cancelled()) await task.run(cancelled);
      } finally {
        // Every output of the group placed (or failed) before the next takes its turn.
        await Promise.allSettled(turn.placing);
        turn.release();
      }
      await Promise.all(turn.placing);
    },
  })));
  leftAlone();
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

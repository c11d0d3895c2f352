// The results list as plain data, apart from its drawing: the run's items
// and results, their order, the filter, the search and the active line.
// The order of the groups by name is found once, when the items are set;
// each batch of results then costs its own lines, and the lines shown are
// one pass over the groups, so that filtering and searching thousands stay
// quick.
import {byCodePoint, naturalKey} from './natural.js';

// Lower comes first; 0 and 1 are the problems.
export const rank = {refused: 0, leftOut: 1, passedOver: 1, leftAlone: 1, cancelled: 2, pending: 2, converted: 3, copied: 3};
const ranks = 4;
// Within a group: the model, its skins, its animations, anything else.
const roleOrder = {model: 0, skin: 1, animation: 2, copy: 3};

/** A skin without its model: said by the plan, or (as older plans did) a skin listed on its own. */
export function isOrphan(items, index) {
  const item = items[index];
  return item.orphan ?? (item.role === 'skin' && item.group === index);
}

/** An empty list. */
export function newList() {
  return {
    items: [],
    results: [],
    heads: [], // the groups' first items, in natural order of their paths
    members: new Map(), // head -> its items, in the order listed
    headOf: [], // by item: the first item of its group
    groupRank: new Map(), // head -> the rank of its lines that have results
    text: [], // by item: its path and reason in lower case, for the search
    problemsOnly: false,
    search: '',
    active: null, // the item of the active line
    version: 0, // changes with anything that changes the lines shown
  };
}

/** Takes a plan's items; results given before are dropped. */
export function setItems(state, items) {
  const members = new Map();
  const headOf = items.map((item, i) => (items[item.group] !== undefined ? item.group : i));
  items.forEach((item, i) => {
    const head = headOf[i];
    if (!members.has(head)) members.set(head, []);
    members.get(head).push(i);
  });
  const keys = items.map((item) => naturalKey(item.path));
  const natural = (a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : byCodePoint(items[a].path, items[b].path));
  for (const [head, list] of members) {
    list.sort((a, b) => (a === head ? -1 : b === head ? 1 : (roleOrder[items[a].role] ?? 3) - (roleOrder[items[b].role] ?? 3) || natural(a, b)));
  }
  state.items = items;
  state.results = [];
  state.members = members;
  state.headOf = headOf;
  state.heads = [...members.keys()].sort(natural);
  state.groupRank = new Map();
  state.text = items.map((item) => item.path.toLowerCase());
  state.active = null;
  state.version += 1;
}

/** Drops every result, keeping the items and their order. */
export function dropResults(state) {
  state.results = [];
  state.groupRank = new Map();
  state.text = state.items.map((item) => item.path.toLowerCase());
  state.version += 1;
}

/** Takes results ({item, status, reason?, output?}), new or changed, by item. */
export function addResults(state, results) {
  const touched = new Set();
  for (const result of results) {
    const item = state.items[result.item];
    if (!item) continue;
    state.results[result.item] = result;
    state.text[result.item] = result.reason ? `${item.path}\n${result.reason}`.toLowerCase() : item.path.toLowerCase();
    touched.add(state.headOf[result.item]);
  }
  for (const head of touched) {
    let best = ranks;
    for (const i of state.members.get(head) ?? []) {
      const r = state.results[i];
      if (r) best = Math.min(best, rank[r.status] ?? 2);
    }
    state.groupRank.set(head, best);
  }
  if (touched.size) state.version += 1;
}

/** Sets the filter and the search (either may be left out). */
export function setFilter(state, {problemsOnly = state.problemsOnly, search = state.search} = {}) {
  if (problemsOnly === state.problemsOnly && search === state.search) return;
  state.problemsOnly = problemsOnly;
  state.search = search;
  state.version += 1;
}

/**
 * The lines shown, in order: the groups with a problem first (refused, then
 * passed over, left alone or out), then the rest, each group in natural
 * order of its model's path with its skins under it. Only lines with a
 * result are shown, and a group's first line whenever any of its lines is
 * (as "pending" while it has no result yet). The search keeps the lines
 * whose path or reason holds it, in any case, with their group's first line
 * for context. Each row: {item, level, context, pending, posinset, setsize}
 * as a tree's ARIA attributes number them.
 */
export function visibleRows(state) {
  const buckets = Array.from({length: ranks}, () => []);
  for (const head of state.heads) {
    const r = state.groupRank.get(head);
    if (r === undefined || r === ranks) continue;
    if (state.problemsOnly && r > 1) continue;
    buckets[r].push(head);
  }
  const query = state.search.trim().toLowerCase();
  const rows = [];
  let tops = 0;
  for (const bucket of buckets) {
    for (const head of bucket) {
      const shown = [];
      for (const i of state.members.get(head)) {
        if (i === head || !state.results[i]) continue;
        if (query && !state.text[i].includes(query)) continue;
        shown.push(i);
      }
      const headMatches = !query || (state.results[head] !== undefined && state.text[head].includes(query));
      if (!headMatches && !shown.length) continue;
      tops += 1;
      rows.push({item: head, level: 1, context: !headMatches, pending: !state.results[head], posinset: tops, setsize: 0, children: shown.length});
      shown.forEach((item, k) => rows.push({item, level: 2, context: false, pending: false, posinset: k + 1, setsize: shown.length, children: 0}));
    }
  }
  for (const row of rows) if (row.level === 1) row.setsize = tops;
  return rows;
}

/** Whether a row is of a problem (its group's rank). */
export function isProblem(state, item) {
  return (state.groupRank.get(state.headOf[item]) ?? ranks) <= 1;
}

/**
 * The row index a key moves the active line to, from row index `at` (-1
 * for none) among `count` rows, `page` rows a screen; undefined for a key
 * that does not move it.
 */
export function moveIndex(key, at, count, page, rows) {
  if (!count) return undefined;
  let to;
  switch (key) {
    case 'ArrowDown': to = at + 1; break;
    case 'ArrowUp': to = at < 0 ? 0 : at - 1; break;
    case 'Home': to = 0; break;
    case 'End': to = count - 1; break;
    case 'PageDown': to = at + Math.max(1, page); break;
    case 'PageUp': to = at - Math.max(1, page); break;
    case 'ArrowLeft': {
      // To the line this one is listed under.
      to = at;
      if (rows && at >= 0 && rows[at].level === 2) while (to > 0 && rows[to].level !== 1) to -= 1;
      break;
    }
    default: return undefined;
  }
  return Math.max(0, Math.min(count - 1, to));
}

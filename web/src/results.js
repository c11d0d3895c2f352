// The results of a run, as a tree a person can read at the size of a real
// drop: problems first (refused, then passed over, left alone or out), each
// model with its skins under it, every path once and relative to what was
// dropped, and the whole list one stop of the Tab key, walked with the
// arrow keys. Only the lines in view (and a margin) are in the page: the
// list is a box of the whole list's height, each line drawn at its place,
// redrawn as it scrolls; its data and order are rows.js's.
import {addResults, dropResults, isOrphan, isProblem, moveIndex, newList, setFilter, setItems, visibleRows} from './rows.js';
import {reportText} from './report.js';
import {plural, size} from './state.js';

const statusWords = {
  converted: 'Converted',
  copied: 'Copied',
  passedOver: 'Passed over',
  refused: 'Refused',
  leftAlone: 'Left alone',
  leftOut: 'Left out',
  cancelled: 'Not converted',
  pending: 'Not done yet',
};

/** The words a line starts with, for its status and what the file is. */
export function lineWords(status, {role, orphan} = {}) {
  if (orphan) return `${status === 'copied' ? 'Copied as it is' : statusWords[status] ?? status}, a skin without its model`;
  const copy = role === 'copy' || role === 'animation' || role === 'variant';
  const words = status === 'cancelled' && copy ? 'Not copied' : statusWords[status] ?? status;
  if (role === 'variant') return `${words}, a model's skin in another case`;
  return role === 'animation' ? `${words}, an animation of its model` : words;
}

/** "N models and M skins", as m2lk-batch counts them, from the items' roles. */
export function summaryWords(roles) {
  const models = roles.filter((r) => r === 'model').length;
  const skins = roles.filter((r) => r === 'skin').length;
  return `${plural(models, 'model')} and ${plural(skins, 'skin')}`;
}

// Lines drawn beyond each edge of the view, so that a short scroll shows
// lines already there.
const margin = 20;

const views = new WeakMap();
function viewOf(list) {
  let view = views.get(list);
  if (!view) {
    const spacer = document.createElement('li');
    spacer.className = 'spacer';
    spacer.setAttribute('role', 'none');
    spacer.setAttribute('aria-hidden', 'true');
    view = {
      list,
      box: list.closest('#results-box') ?? list,
      spacer,
      state: newList(),
      rows: [],
      rowAt: new Map(), // item -> its row's index
      rowsVersion: -1,
      drawn: new Map(), // item -> its <li>
      generation: 0, // a new one redraws every line
      rowHeight: 0,
      frame: 0,
      controls: {},
    };
    list.replaceChildren(spacer);
    views.set(list, view);
    list.addEventListener('scroll', () => schedule(view), {passive: true});
  }
  return view;
}

function line(view, row) {
  const {state} = view;
  const index = row.item;
  const item = state.items[index];
  const result = state.results[index] ?? {status: 'pending'};
  const li = document.createElement('li');
  li.id = `result-${index}`;
  li.className = 'row';
  li.setAttribute('role', 'treeitem');
  li.setAttribute('aria-level', String(row.level));
  li.dataset.item = String(index);
  li.dataset.path = item.path;
  li.dataset.status = result.status;
  if (row.children) li.setAttribute('aria-expanded', 'true');
  if (row.context) li.dataset.context = '';
  if (isProblem(state, index)) li.dataset.problem = '';
  // A skin lies in its model's folder: its name alone says where.
  const head = state.items[state.headOf[index]];
  const folder = row.level === 2 ? head.path.slice(0, head.path.lastIndexOf('/') + 1) : '';
  const shown = item.path.startsWith(folder) ? item.path.slice(folder.length) : item.path;
  const words = lineWords(result.status, {role: item.role, orphan: isOrphan(state.items, index)});
  const div = document.createElement('div');
  div.className = 'line';
  const status = span('status', `${words}: `);
  const path = span('path', shown);
  div.append(status, path);
  let title = `${words}: ${item.path}`;
  if (result.status === 'converted' || result.status === 'copied') {
    div.append(` (${size(result.output?.size ?? 0)})`);
    if (result.output?.kept) {
      // A download of its own; the list, not the link, takes the focus.
      const a = document.createElement('a');
      a.href = '#';
      a.tabIndex = -1;
      a.dataset.output = String(index);
      a.download = result.output.name.slice(result.output.name.lastIndexOf('/') + 1);
      a.textContent = 'download';
      a.setAttribute('aria-label', `Download ${a.download}`);
      div.append(' ', a);
    }
  } else if (result.reason) {
    div.append(span('reason', `: ${result.reason}`));
    title += `: ${result.reason}`;
  }
  // A line is one line high whatever its length: the whole of it on hover.
  div.title = title;
  li.append(div);
  li.m2lk = {result: state.results[index], level: row.level, context: row.context, generation: view.generation, top: -1, problem: isProblem(state, index)};
  return li;
}

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

function currentRows(view) {
  if (view.rowsVersion !== view.state.version) {
    view.rows = visibleRows(view.state);
    view.rowAt = new Map(view.rows.map((row, i) => [row.item, i]));
    view.rowsVersion = view.state.version;
  }
  return view.rows;
}

function rowHeight(view) {
  if (view.rowHeight) return view.rowHeight;
  // Measured once on a line of the list's own style, when it is laid out.
  const probe = document.createElement('li');
  probe.className = 'row';
  probe.innerHTML = '<div class="line">x</div>';
  view.list.append(probe);
  const height = probe.getBoundingClientRect().height;
  probe.remove();
  if (height > 0) view.rowHeight = height;
  return height || 24;
}

function schedule(view) {
  if (view.frame) return;
  view.frame = requestAnimationFrame(() => {
    view.frame = 0;
    draw(view);
  });
}

// Draws the lines in view and the active one; keeps those drawn already.
function draw(view) {
  const {list, state, spacer} = view;
  const rows = currentRows(view);
  const height = rowHeight(view);
  spacer.style.height = `${rows.length * height}px`;
  const first = Math.max(0, Math.floor(list.scrollTop / height) - margin);
  const shown = list.clientHeight || 30 * height;
  const last = Math.min(rows.length, Math.ceil((list.scrollTop + shown) / height) + margin);
  const wanted = [];
  const active = view.rowAt.get(state.active);
  if (active !== undefined && active < first) wanted.push(active);
  for (let i = first; i < last; i++) wanted.push(i);
  if (active !== undefined && active >= last) wanted.push(active);
  const keep = new Map();
  const order = [spacer];
  for (const i of wanted) {
    const row = rows[i];
    let li = view.drawn.get(row.item);
    const m = li?.m2lk;
    if (!m || m.result !== state.results[row.item] || m.level !== row.level || m.context !== row.context || m.generation !== view.generation || m.problem !== isProblem(state, row.item)) {
      li = line(view, row);
    }
    if (li.m2lk.top !== i) {
      li.style.top = `${i * height}px`;
      li.dataset.row = String(i);
      li.m2lk.top = i;
    }
    li.setAttribute('aria-posinset', String(row.posinset));
    li.setAttribute('aria-setsize', String(row.setsize));
    li.classList.toggle('active', row.item === state.active);
    keep.set(row.item, li);
    order.push(li);
  }
  view.drawn = keep;
  // The page's order is the list's, for what reads it in order.
  const children = list.children;
  if (children.length !== order.length || order.some((el, k) => children[k] !== el)) list.replaceChildren(...order);
  if (active !== undefined) list.setAttribute('aria-activedescendant', `result-${state.active}`);
  else list.removeAttribute('aria-activedescendant');
  const {save} = view.controls;
  if (save) save.hidden = !state.results.some(Boolean);
  showDetail(view);
}

// The active line in full below the list, wrapped: a line of the list is
// one line high, and cut where it is longer than the list is wide.
function showDetail(view) {
  const {detail} = view.controls;
  if (!detail) return;
  const {state} = view;
  const index = state.active;
  const item = index === null || index === undefined ? undefined : state.items[index];
  let text = '';
  let hint = false;
  if (item) {
    const result = state.results[index] ?? {status: 'pending'};
    text = `${lineWords(result.status, {role: item.role, orphan: isOrphan(state.items, index)})}: ${item.path}`;
    if (result.status === 'converted' || result.status === 'copied') text += ` (${size(result.output?.size ?? 0)})`;
    else if (result.reason) text += `: ${result.reason}`;
  } else if (state.results.some(Boolean)) {
    text = 'Click a line, or move to it with the arrow keys, to read it in full here.';
    hint = true;
  }
  if (detail.dataset.text === text) return;
  detail.dataset.text = text;
  detail.classList.toggle('hint', hint);
  detail.textContent = text;
}

function showBox(view) {
  view.box.hidden = false;
  view.list.hidden = false;
}

function count(view) {
  const {controls, state} = view;
  if (!controls.count) return;
  const all = state.results.filter(Boolean).length;
  const shown = currentRows(view).filter((row) => !row.context && !row.pending).length;
  controls.count.textContent =
    state.problemsOnly || state.search.trim() ? `${shown.toLocaleString('en')} of ${plural(all, 'line')} shown` : plural(all, 'line');
}

/** Empties the list for a new run, and hides it. */
export function clearResults(list) {
  const view = viewOf(list);
  setItems(view.state, []);
  view.generation += 1;
  view.box.hidden = true;
  list.scrollTop = 0;
  draw(view);
}

/**
 * Takes a batch of results during a run ({item, status, reason?, output?}
 * by item index, new or changed) for the plan's `items`; drawn at the next
 * frame.
 */
export function takeResults(list, items, results) {
  const view = viewOf(list);
  if (view.state.items !== items) setItems(view.state, items);
  addResults(view.state, results.filter(Boolean));
  showBox(view);
  schedule(view);
}

/**
 * Shows every result of a run (`results` by item index), at its end: drawn
 * at once. The active line, if still shown, stays.
 */
export async function showResults(list, items, results) {
  const view = viewOf(list);
  // The run's items, already in order from its batches, are not sorted again.
  if (view.state.items === items) dropResults(view.state);
  else setItems(view.state, items);
  addResults(view.state, results.filter(Boolean));
  view.generation += 1;
  showBox(view);
  draw(view);
  count(view);
}

// Scrolls the list so that row `i` is in view, and draws it.
function bringIntoView(view, i) {
  const {list} = view;
  const height = rowHeight(view);
  const top = i * height;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + height > list.scrollTop + list.clientHeight) list.scrollTop = top + height - list.clientHeight;
  draw(view);
  view.drawn.get(view.rows[i].item)?.scrollIntoView({block: 'nearest'});
}

function activate(view, i) {
  view.state.active = view.rows[i]?.item ?? null;
  if (i !== undefined && view.rows[i]) bringIntoView(view, i);
  else draw(view);
}

/** The report of what `source()` gives ({items, results, route, written}) saved as a file. */
export async function saveReport(data, name = 'm2lk-report.jsonl') {
  if (!data) return;
  const blob = new Blob([reportText(data.items, data.results, {route: data.route, written: data.written})], {type: 'application/jsonl'});
  if (typeof window.showSaveFilePicker === 'function') {
    let handle;
    try {
      handle = await window.showSaveFilePicker({suggestedName: name, types: [{description: 'JSON lines', accept: {'application/jsonl': ['.jsonl']}}]});
    } catch {
      return; // the person closed the picker
    }
    const writable = await handle.createWritable();
    await writable.write(blob);
    await writable.close();
    return;
  }
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 60_000);
}

/**
 * One Tab stop for the list: the arrow keys, Home, End, PageUp and PageDown
 * move the active line, Enter takes its download; the filter, the search
 * and the report's button are the list's controls, and `detail` shows the
 * active line whole. `report()` gives the run's {items, results, route,
 * written} for the report.
 */
export function walkable(list, {problemsOnly, search, save, count: counter, detail, report} = {}) {
  const view = viewOf(list);
  view.controls = {problemsOnly, search, save, count: counter, detail};
  const filter = () => {
    setFilter(view.state, {problemsOnly: problemsOnly?.checked ?? false, search: search?.value ?? ''});
    // Answered at once: the lines shown are one pass over the list.
    draw(view);
    count(view);
  };
  problemsOnly?.addEventListener('change', filter);
  search?.addEventListener('input', filter);
  save?.addEventListener('click', () => saveReport(report?.()));
  list.addEventListener('focus', () => {
    const rows = currentRows(view);
    if (!rows.length) return;
    const at = view.rowAt.get(view.state.active);
    activate(view, at ?? Math.min(rows.length - 1, Math.max(0, Math.floor(list.scrollTop / rowHeight(view)))));
  });
  list.addEventListener('keydown', (event) => {
    const rows = currentRows(view);
    const at = view.rowAt.get(view.state.active) ?? -1;
    const page = Math.max(1, Math.floor(list.clientHeight / rowHeight(view)) - 1);
    const to = moveIndex(event.key, at, rows.length, page, rows);
    if (to !== undefined) {
      event.preventDefault();
      activate(view, to);
    } else if (event.key === 'Enter' && at >= 0) {
      view.drawn.get(rows[at].item)?.querySelector(':scope > .line a')?.click();
    }
  });
  // A line clicked is the active one.
  list.addEventListener('click', (event) => {
    const li = event.target.closest?.('li[role="treeitem"]');
    if (!li) return;
    const at = view.rowAt.get(Number(li.dataset.item));
    if (at !== undefined) {
      view.state.active = view.rows[at].item;
      draw(view);
    }
  });
}

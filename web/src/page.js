// The page's own thread: takes the dropped or picked files, hands them to
// the worker, and shows what it says. It reads no file, not even a File's
// size, and copies no converted byte: Files and file-system handles go to
// the worker by reference (a File posted has its size read by the browser
// on this thread, once: see send()), the worker counts what is in, and
// writes every output where the run sends it.
//
// What the page shows is drawn from one plain state (state.js) by draw();
// the handlers below change the state, then draw it. The results list and
// the offer of a finished run are drawn as they come (results.js).
import workerSource from 'worker-source';
import {clearResults, showResults, summaryWords, takeResults, walkable} from './results.js';
import * as S from './state.js';

const $ = (id) => document.getElementById(id);
const ui = {
  pickFiles: $('pick-files'),
  pickFolder: $('pick-folder'),
  startOver: $('start-over'),
  files: $('files'),
  folder: $('folder'),
  drop: $('drop'),
  inputs: $('inputs'),
  inputsList: $('inputs-list'),
  choices: [...document.querySelectorAll('input[name="choice"]')],
  compress: $('compress'),
  olderPick: $('older-pick'),
  olderFile: $('older-file'),
  olderName: $('older-name'),
  olderRemove: $('older-remove'),
  root: $('root'),
  rootWords: $('root-words'),
  save: $('save'),
  bar: $('bar'),
  progress: $('progress'),
  rate: $('rate'),
  cancel: $('cancel'),
  notice: $('notice'),
  summary: $('summary'),
  offer: $('offer'),
  problemsOnly: $('problems-only'),
  results: $('results'),
};
const why = Object.fromEntries(['write-folder', 'compress', 'older'].map((id) => [id, $(`${id}-why`)]));

// What a page may be told before it starts (a test lowers the limit):
// downloadLimit is the most bytes of outputs this page keeps for a
// download where it cannot write files. Browsers keep Blobs in memory up to
// a limit of their own (about 2 GiB in Chromium, less in a private window),
// past which they fail without a useful word; the page stays well under it,
// so that its memory stays bounded too.
const settings = {downloadLimit: 512 * 2 ** 20, ...globalThis.m2lkSettings};
const canSave = typeof window.showSaveFilePicker === 'function';
const canFolder = typeof window.showDirectoryPicker === 'function';

const worker = new Worker(URL.createObjectURL(new Blob([workerSource], {type: 'text/javascript'})));
let state = fresh();
// Beside the state, what the page holds but does not show: the older
// patch's File (once the worker has read it), the names' root the person
// chose (none: the worker's default), and the plans asked for and not yet
// answered, each with the set it was asked for.
let older = null;
let olderAsked = 0; // every older patch picked has its own number; only the last one's check counts
let chosenRoot;
let set = 0; // every set of inputs, from one Start over to the next, has its own number
const plansAsked = [];

let run = null; // the run in flight or last finished
let urls = []; // Blob URLs of the last run, revoked when a new one starts
let zipsAsked = 0; // every zip asked of the worker, of any run, has its own number
let lastDrawn = 0;

function fresh() {
  return S.initialState({canSave, canFolder, downloadLimit: settings.downloadLimit});
}

// The person's acts.

ui.pickFiles.addEventListener('click', () => ui.files.click());
// Where the browser lets the page read a folder by a handle, the worker
// lists it and adds its files to what is in: the page's thread then never
// holds thousands of Files.
ui.pickFolder.addEventListener('click', async () => {
  if (!canFolder) return ui.folder.click();
  if (busy(null)) return;
  let folder;
  try {
    folder = await window.showDirectoryPicker({mode: 'read'});
  } catch (error) {
    if (error?.name === 'AbortError') return; // the person closed the picker
    return ui.folder.click(); // not allowed here (a page opened from disk, say)
  }
  if (busy(null)) return;
  beginPick();
  state.listed = [...state.listed, folder.name];
  state.stage = 'reading';
  state.found = 0;
  // Paths start with the folder's name, as the folder input gives them.
  worker.postMessage({type: 'list', pick: true, folder, prefix: folder.name + '/', ...(chosenRoot !== undefined ? {root: chosenRoot} : {})});
  plansAsked.push({set, kind: 'pick', list: true});
  draw();
});
ui.files.addEventListener('change', () => takeInputFiles(ui.files));
ui.folder.addEventListener('change', () => takeInputFiles(ui.folder));
ui.startOver.addEventListener('click', () => {
  if (!S.takesPicks(state.stage)) return;
  startOver();
  draw();
  ui.pickFiles.focus();
});

for (const radio of ui.choices) {
  radio.addEventListener('change', () => {
    // The choice of a run in flight was read at its Save.
    if (!radio.checked || !S.takesPicks(state.stage)) return draw();
    state.choice = radio.value;
    // What a finished download run offers follows the choice.
    if (run?.phase === 'finished' && !run.route.handle && run.route.kind !== 'folder' && !run.cancelled) offerOutputs(run);
    draw();
  });
}
ui.compress.addEventListener('change', () => {
  state.compress = ui.compress.checked;
  draw();
});
ui.olderPick.addEventListener('click', () => ui.olderFile.click());
// An older patch picked is read by the worker at once (its tables, by the
// package's reader of archives): one it cannot add to is refused now, in
// words, not after the save picker.
const checking = new Map(); // older patches being read, by number
ui.olderFile.addEventListener('change', () => {
  const [file] = ui.olderFile.files;
  ui.olderFile.value = '';
  if (!file || !S.takesPicks(state.stage)) return;
  olderAsked += 1;
  checking.set(olderAsked, file);
  ui.notice.textContent = '';
  older = null;
  state.olderName = null;
  state.olderChecking = file.name;
  worker.postMessage({type: 'older', id: olderAsked, file});
  draw();
});
function olderChecked(message) {
  const file = checking.get(message.id);
  checking.delete(message.id);
  if (!file || message.id !== olderAsked) return;
  state.olderChecking = null;
  if (message.error) {
    ui.notice.textContent = `Not taken as the patch to add to: ${file.name} cannot be read as a patch archive: ${message.error}.`;
  } else {
    older = file;
    state.olderName = file.name;
  }
  draw();
}
ui.olderRemove.addEventListener('click', () => {
  olderAsked += 1;
  older = null;
  state.olderName = null;
  state.olderChecking = null;
  draw();
  ui.olderPick.focus();
});
ui.root.addEventListener('change', () => {
  if (!S.takesPicks(state.stage)) return;
  chosenRoot = ui.root.value;
  state.stage = 'reading';
  draw();
  askPlan(set, 'root');
});
ui.save.addEventListener('click', () => save());
ui.cancel.addEventListener('click', () => cancel());
walkable(ui.results, {problemsOnly: ui.problemsOnly, search: $('results-search'), save: $('save-report'), count: $('results-count'), detail: $('results-detail'),
  report: () => run && {items: run.items, results: run.results, route: run.route, written: run.written}});

ui.drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  event.dataTransfer.dropEffect = 'copy';
  ui.drop.classList.add('over');
});
ui.drop.addEventListener('dragleave', () => ui.drop.classList.remove('over'));
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', async (event) => {
  // A drop anywhere on the page is taken, never opened by the browser.
  event.preventDefault();
  ui.drop.classList.remove('over');
  const count = event.dataTransfer.items.length;
  if (busy(count)) return;
  beginPick();
  const mine = set;
  state.stage = 'reading';
  draw();
  let entries;
  try {
    entries = await droppedEntries(event.dataTransfer, mine);
  } catch (error) {
    if (mine !== set) return;
    ui.notice.textContent = `Cannot read what was dropped: ${error.message}`;
    state.stage = state.plan ? 'ready' : 'empty';
    draw();
    return;
  }
  if (mine === set) take(entries);
});

// A run goes on: files picked now are not taken, and the page says so.
function busy(count) {
  if (S.takesPicks(state.stage)) return false;
  const what = count === null ? 'The folder was not taken' : `${count === 1 ? 'The file' : `These ${count} items`} picked now ${count === 1 ? 'was' : 'were'} not taken`;
  ui.notice.textContent = `${what}: a run is still going. Wait for it to end, or cancel it, then pick again.`;
  return true;
}

function takeInputFiles(input) {
  const files = [...input.files];
  input.value = '';
  if (busy(files.length)) return;
  beginPick();
  take(files.map((file) => ({path: file.webkitRelativePath || file.name, file})));
}

// A pick after a saved run starts a new set; any pick clears the last words.
function beginPick() {
  if (S.startsOver(state.stage)) startOver();
  ui.notice.textContent = '';
}

// Nothing is in: the worker is told, and the last run's outputs let go.
function startOver() {
  worker.postMessage({type: 'clear'});
  set += 1;
  chosenRoot = undefined;
  const {choice, compress, olderName, olderChecking} = state;
  state = {...fresh(), choice, compress, olderName, olderChecking};
  forgetRun();
}

function forgetRun() {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  run = null;
  clearResults(ui.results);
  ui.offer.replaceChildren();
  ui.notice.textContent = '';
  state.summary = '';
}

// Adds picked or dropped files to what is in, and plans it all; the worker
// counts them (by folder, with their sizes) in its plan.
async function take(entries) {
  const mine = set;
  state.stage = 'reading';
  state.found = 0;
  draw();
  if (!(await send(entries, mine))) return;
  askPlan(mine, 'pick');
}

// Hands the files to the worker in tasks of their own. Passing a File costs
// the page's thread a call to the file system (its size and date are read
// as it is posted, about 0.2 ms a file), which adds up to a second over a
// tree of 6,000: each task posts slices until `budget` ms have gone, then
// lets the page breathe. The first waits, so that the browser's own work of
// the pick, in the task of its change event, is not made longer. Returns
// false if the set was started over meanwhile.
async function send(entries, mine) {
  const slice = 64;
  const budget = 50;
  let at = 0;
  while (at < entries.length) {
    await nextTask();
    if (mine !== set) return false;
    const started = performance.now();
    do {
      worker.postMessage({type: 'add', entries: entries.slice(at, at + slice).map(({path, file}) => ({path, file}))});
      at += slice;
    } while (at < entries.length && performance.now() - started < budget);
    if (at < entries.length) {
      state.found = at;
      draw();
    }
  }
  return mine === set;
}

// A new task, at once: a message to itself (a timer set from a timer's task
// waits 4 ms once they nest).
function nextTask() {
  const {port1, port2} = new MessageChannel();
  return new Promise((resolve) => {
    port1.onmessage = () => {
      port1.close();
      resolve();
    };
    port2.postMessage(null);
  });
}

// `kind` is what the plan is for: 'pick' (new files in), 'root' (a names'
// root chosen), 'folder' (the folder of a run in place).
function askPlan(mine, kind) {
  worker.postMessage({type: 'plan', ...(chosenRoot !== undefined ? {root: chosenRoot} : {})});
  plansAsked.push({set: mine, kind});
}

// Files of a drop, with their paths inside the dropped folders.
async function droppedEntries(dataTransfer, mine) {
  const roots = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null) ?? item.getAsFile());
  const entries = [];
  const walk = async (node) => {
    if (mine !== set) throw new Error('started over');
    if (node instanceof File) entries.push({path: node.name, file: node});
    else if (node.isFile) entries.push({path: node.fullPath.replace(/^\/+/, ''), file: await entryFile(node)});
    else if (node.isDirectory) for (const child of await children(node)) await walk(child);
    if (entries.length % 200 === 0) {
      state.found = entries.length;
      draw();
    }
  };
  for (const root of roots) if (root) await walk(root);
  return entries;
}
const entryFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
// A folder's entries come in batches; an empty batch ends them.
async function children(directory) {
  const reader = directory.createReader();
  const all = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return all;
    all.push(...batch);
  }
}

// Save: the choice is read now, and the run starts where it sends it.
async function save() {
  if (!S.canStart(state)) return;
  if (state.choice === 'folder') return saveFolder();
  const before = state.stage;
  let handle = null;
  let made = false;
  if (canSave) {
    state.stage = 'saving';
    draw();
    const suggestedName = S.outputName(state);
    const types = state.choice === 'patch'
      ? [{description: 'MPQ archive', accept: {'application/octet-stream': ['.mpq']}}]
      : S.single(state) ? undefined : [{description: 'Zip archive', accept: {'application/zip': ['.zip']}}];
    const opened = Date.now();
    try {
      handle = await window.showSaveFilePicker({suggestedName, ...(types ? {types} : {})});
    } catch {
      // The person closed the picker: nothing changed.
      state.stage = before;
      draw();
      ui.save.focus();
      return;
    }
    // Chromium makes the file as it is picked, empty, where none stood: one
    // made now is the run's own, removed if the run writes nothing into it.
    // (A file that stood there is kept, whatever happens.)
    const picked = await handle.getFile().catch(() => null);
    made = Boolean(picked && picked.size === 0 && picked.lastModified >= opened - 2000);
  }
  const route = S.routeFor(state, {handle, older});
  start(handle ? {...route, made} : {...route, limit: settings.downloadLimit});
}

// Each output beside its input in a folder picked now: the folder is what
// is converted, whatever else was picked, which stays in for another Save.
async function saveFolder() {
  const before = state.stage;
  state.stage = 'saving';
  draw();
  let folder;
  try {
    folder = await window.showDirectoryPicker({mode: 'readwrite'});
  } catch {
    state.stage = before;
    draw();
    ui.save.focus();
    return;
  }
  forgetRun();
  state.stage = 'listing';
  state.found = 0;
  run = newRun({kind: 'folder', folder});
  worker.postMessage({type: 'list', folder});
  plansAsked.push({set, kind: 'folder', list: true});
  draw();
  ui.cancel.focus();
}

function newRun(route) {
  return {route, phase: 'running', items: [], results: [], outputs: [], copies: [], counts: {}, cancelled: false, started: performance.now()};
}

// The run starts: the state's words are the run's from here on.
function start(route) {
  forgetRun();
  run = newRun(route);
  run.view = S.runView(state.plan, state.choice);
  run.items = run.view.items;
  run.leftAlone = packs(route) ? state.plan.skipped ?? 0 : state.plan.leftAlone;
  // Under m2lk's names a case variant of a model's skin is left alone, as
  // m2lk-batch leaves it beside the inputs; the tree to pack fails it.
  run.variants = packs(route) ? 0 : variantsOf(state.plan);
  state.stage = 'converting';
  state.progress = null;
  state.problems = 0;
  state.speed = S.startSpeed(run.started);
  const {folder, ...sent} = route;
  worker.postMessage({type: 'convert', route: sent});
  draw();
  ui.cancel.focus();
}

function cancel() {
  const r = run;
  if (!r || r.phase === 'finished' || r.cancelled) return;
  r.cancelled = true;
  state.stage = 'cancelling';
  draw();
  worker.postMessage({type: 'cancel'});
}

// The worker's words.

// The worker failed to start or broke down (out of memory, say).
worker.onerror = (event) => {
  event.preventDefault();
  end(`The converter stopped: ${event.message || 'the browser gave no reason'}. Reload the page to try again.`, false);
};

worker.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'ready':
      $('version').textContent = message.version;
      return;
    case 'listing':
      if (state.stage === 'reading' || state.stage === 'listing') {
        state.found = message.found;
        draw();
      }
      return;
    case 'plan':
      return planned(message);
    case 'results':
      if (!run || run.phase === 'finished') return;
      const taken = [];
      for (const result of message.results) {
        const item = run.view.viewOf ? run.view.viewOf.get(result.item) : result.item;
        if (item !== undefined) taken.push({...result, item});
      }
      for (const result of taken) takeResult(run, result);
      takeResults(ui.results, run.items, taken);
      return showProgress(message.progress);
    case 'stage':
      return staged(message.stage);
    case 'done':
      if (run) finish(run, message);
      return;
    case 'zip':
      if (run) showZip(run, message);
      return;
    case 'mpq':
      if (run) showPatch(run, message);
      return;
    case 'refused':
      // The patch archive cannot be made of what was planned: nothing was converted.
      return end(`Not converted: ${S.patchName} cannot be made of these files: ${message.reason}.${removedWords(message.removed)}`, true);
    case 'output':
      if (run) showOutput(run, message);
      return;
    case 'failed':
      return failed(message.error, message.removed);
    case 'older':
      return olderChecked(message);
  }
};

function planned(message) {
  const asked = plansAsked.shift();
  if (!asked || asked.set !== set) return;
  if (asked.kind === 'folder') {
    if (!run) return;
    if (run.cancelled) return end('Cancelled while listing the folder; nothing was written.', true);
    // The folder's plan is the run's: what was picked stays planned as it was.
    run.plan = message;
    if (!message.items.length) {
      return end(message.files ? `Found no model or skin among the ${S.plural(message.files, 'file')} in ${run.route.folder.name}.` : `${run.route.folder.name} is empty.`, true);
    }
    run.view = S.runView(message, 'folder');
    run.items = run.view.items;
    run.leftAlone = message.leftAlone;
    run.variants = variantsOf(message);
    state.stage = 'converting';
    state.progress = null;
    state.problems = 0;
    state.speed = S.startSpeed(performance.now());
    worker.postMessage({type: 'convert', route: {kind: 'folder'}});
    draw();
    return;
  }
  // A folder listed for a pick is in once planned.
  if (asked.list) state.listed = state.listed.slice(1);
  // Only the answer to the last plan asked is drawn. The focus stays where
  // the person is (on the button of a second pick, say).
  if (plansAsked.some((p) => p.set === set)) return;
  state.plan = message;
  state.inputs = message.inputs ?? [];
  state.stage = 'ready';
  draw();
}

// A listing that failed asks for no plan; a listing for a pick is only let go.
function failed(error, removed) {
  const listing = plansAsked[0]?.list ? plansAsked.shift() : null;
  if (listing?.kind === 'pick') {
    if (listing.set !== set) return;
    ui.notice.textContent = `Cannot list the folder: ${error}`;
    state.listed = state.listed.slice(1);
    if (!plansAsked.some((p) => p.set === set)) state.stage = state.plan ? 'ready' : 'empty';
    draw();
    return;
  }
  const stopped = run?.cancelled && run.route.kind === 'folder' ? 'Cancelled while listing the folder; nothing was written.' : `The conversion stopped: ${error}`;
  end(removed ? `${stopped.replace(/\.?$/, '.')}${removedWords(removed)}` : stopped, true);
}

// What became of a picked file a run wrote nothing into.
function removedWords(removed) {
  return removed ? ` Nothing was saved: the empty ${removed} made when it was picked was removed.` : '';
}

function staged(stage) {
  if (!run || run.phase === 'finished' || state.stage === 'cancelling') return;
  state.stage = stage === 'listing' ? 'listing' : stage;
  draw();
}

// A run that ends with no lines: refused, failed, or found nothing.
function end(words, focus) {
  if (run) run.phase = 'finished';
  state.stage = 'done';
  state.progress = null;
  state.summary = words;
  draw();
  if (focus) focusSummary();
}

function takeResult(r, message) {
  r.results[message.item] = message;
  r.counts[message.status] = (r.counts[message.status] ?? 0) + 1;
  if (message.status === 'refused' || message.status === 'passedOver') state.problems += 1;
  // The outputs are the conversions; the files the pack copies are kept apart.
  const output = {...message.output, item: message.item, path: r.items[message.item].path};
  if (message.status === 'converted') r.outputs.push(output);
  else if (message.status === 'copied') r.copies.push(output);
}

// Redrawn at most ten times a second, and always for the last file.
function showProgress(progress) {
  const now = performance.now();
  state.progress = progress;
  state.speed = S.nextSpeed(state.speed ?? S.startSpeed(now), now, progress.bytesDone);
  if (progress.done !== progress.found && now - lastDrawn < 100) return;
  lastDrawn = now;
  draw();
}

async function finish(r, message) {
  if (r !== run || r.phase === 'finished') return;
  r.phase = 'finished';
  r.seconds = (performance.now() - r.started) / 1000;
  r.written = message.written;
  const name = r.route.handle?.name;
  // A patch archive cancelled before it was whole is not kept: what was
  // converted into it cannot be had.
  if (message.discarded) {
    for (const result of r.results) {
      if (result?.status !== 'converted' && result?.status !== 'copied') continue;
      result.status = 'cancelled';
      result.reason = `the run was cancelled before ${name} was whole (an archive is kept whole or not at all)`;
      delete result.output;
    }
    r.outputs = [];
  }
  // A picked file that could not be written holds nothing that can be had.
  if (message.lost) {
    for (const result of r.results) {
      if (result?.status !== 'converted' && result?.status !== 'copied') continue;
      result.reason = `${result.status}, but not saved: cannot write ${name}: ${message.lost}`;
      result.status = 'refused';
      delete result.output;
    }
    r.outputs = [];
    r.copies = [];
  }
  if (message.discarded) r.copies = [];
  // Lines never reached by a run cancelled or stopped.
  r.items.forEach((item, i) => {
    if (r.results[i]) return;
    const reason = message.lost ? `the run stopped first, as ${name} could not be written` : 'the run was cancelled first';
    r.results[i] = {item: i, status: 'cancelled', reason};
  });
  // The counts are those of what the run's lines say now: of what was saved.
  r.counts = {};
  for (const result of r.results) r.counts[result.status] = (r.counts[result.status] ?? 0) + 1;
  const converted = r.results.filter((x) => x.status === 'converted').map((x) => r.items[x.item].role);
  const bytes = [...r.outputs, ...r.copies].reduce((sum, o) => sum + o.size, 0);
  const left = message.removed ? `nothing is left of ${name}` : `${name} is left as it was`;
  const head = message.discarded
    ? `Cancelled after ${r.seconds.toFixed(1)} s: nothing was saved, and ${left} (an archive is kept whole or not at all)`
    : message.lost
    ? `Stopped after ${r.seconds.toFixed(1)} s: ${name} could not be written (${message.lost}), so nothing converted can be had`
    : `${r.results.some((x) => x.status === 'cancelled') ? 'Cancelled after' : 'Done in'} ${r.seconds.toFixed(1)} s: converted ${summaryWords(converted)}` +
      ` (${S.mib(bytes)} MiB)`;
  // The run's words: its last counts stay as a record, unless nothing it made is kept.
  state.stage = 'done';
  if (r.cancelled || message.lost || message.discarded) state.progress = null;
  state.summary = '';
  draw();
  await showResults(ui.results, r.items, r.results, () => r === run);
  if (r !== run) return;
  // A picked file the run left empty, which the save picker made for it, is gone.
  const removed = message.removed && !message.discarded ? ` The empty ${name} made when it was picked was removed.` : '';
  state.summary = head + tally(r) + '.' + removed;
  if (!message.lost && !message.discarded) offerWritten(r, message.written);
  draw();
  focusSummary();
}

// The counts other than the converted ones, as m2lk-batch lists them after its own.
function tally(r) {
  const c = r.counts;
  const cancelled = r.results.filter((x) => x.status === 'cancelled').length;
  const parts = [
    c.copied ? `${S.plural(c.copied, 'other file')} copied` : '',
    c.passedOver ? `${c.passedOver} passed over` : '',
    c.refused ? `${c.refused} refused` : '',
    c.leftAlone ? `${S.plural(c.leftAlone, 'skin')} left alone with ${c.leftAlone === 1 ? 'its model' : 'their models'}` : '',
    c.leftOut ? `${S.plural(c.leftOut, 'file')} left out of the pack` : '',
    cancelled ? `${S.plural(cancelled, 'file')} not converted` : '',
    // The tree to pack takes every file but outputs beside their inputs and
    // m2lk's temporary files; m2lk's outputs touch nothing but models and skins.
    r.leftAlone && packs(r.route) ? `${S.plural(r.leftAlone, 'other file')} (outputs beside their inputs, or m2lk's temporary files) left alone` : '',
    r.leftAlone && !packs(r.route) ? `${S.plural(r.leftAlone, 'other file')} (not .m2 or .skin, or outputs) left alone` : '',
    r.variants ? `${S.plural(r.variants, 'skin')} named as a model's skin in another case left alone` : '',
  ].filter(Boolean);
  return parts.length ? `, ${parts.join(', ')}` : '';
}

// The case variants of models' skins in a plan (W00.SKIN beside w00.skin).
const variantsOf = (plan) => plan.items.filter((item) => item.role === 'variant').length;

// Whether a route writes the tree to pack (every file, copies too).
const packs = (route) => route.kind === 'patch' || route.names === 'tree';

// What the offer of a run's outputs counts for the choice: every file of
// the tree to pack, or the conversions alone under m2lk's names.
function offered(r, choice) {
  if (choice !== 'tree' && choice !== 'patch') return r.outputs;
  return [...r.outputs.filter((o) => r.items[o.item].name !== null), ...r.copies];
}

function focusSummary() {
  ui.summary.focus({preventScroll: true});
  ui.summary.scrollIntoView({block: 'nearest'});
}

// What the run made, offered or said where it is.
function offerWritten(r, written) {
  const route = r.route;
  const count = r.outputs.length;
  if (route.kind === 'folder') {
    words(ui.offer, count ? `The outputs are written beside their inputs in ${route.folder.name}.` : '');
  } else if (route.handle) {
    // The tree to pack: every file saved, as m2lk-batch counts an archive's files.
    const files = (r.counts.converted ?? 0) + (r.counts.copied ?? 0);
    const what =
      route.kind === 'patch' ? `${S.plural(files, 'file')} in one patch archive`
      : route.kind === 'single' ? 'the output'
      : packs(route) ? `${S.plural(files, 'file')} in one zip`
      : `${S.plural(count, 'output')} in one zip`;
    const carried = written?.carried ? ` It carries over ${S.plural(written.carried, 'entry')} of the older patch.`.replace('entrys', 'entries') : '';
    words(ui.offer, count || r.copies.length ? `Saved ${what} as ${route.handle.name}.${carried}` : '');
  } else {
    offerOutputs(r);
  }
}

// One output is a download of its own; several go into one zip, or one
// patch archive: as the choice is now.
function offerOutputs(r) {
  ui.offer.replaceChildren();
  r.zipWanted = null;
  r.singleWanted = undefined;
  if (state.choice === 'folder') return;
  const files = offered(r, state.choice);
  if (state.choice === 'patch' && files.length) {
    words(ui.offer, `Packing ${S.plural(files.length, 'file')} into ${S.patchName}…`);
    zipsAsked += 1;
    r.zipWanted = {id: zipsAsked, patch: true};
    worker.postMessage({type: 'mpq', id: zipsAsked, compress: state.compress, ...(older ? {older} : {})});
  } else if (state.choice === 'zip' && r.outputs.length === 1) {
    // The one output's Blob is asked of the worker, which keeps it.
    const output = r.outputs[0];
    r.singleWanted = output.item;
    worker.postMessage({type: 'output', item: toWorker(r, output.item)});
  } else if (files.length) {
    const tree = state.choice === 'tree';
    words(ui.offer, `Packing ${S.plural(files.length, tree ? 'file' : 'output')} into a zip…`);
    zipsAsked += 1;
    r.zipWanted = {id: zipsAsked, tree};
    worker.postMessage({type: 'zip', id: zipsAsked, names: tree ? 'tree' : 'm2lk', original: tree});
  }
}

function showPatch(r, message) {
  // As for the zip: only the archive last asked for by this run.
  if (message.id !== r.zipWanted?.id) return;
  ui.offer.replaceChildren();
  if (message.error) {
    words(ui.offer, `No ${S.patchName}: ${message.error}`);
    return;
  }
  const count = offered(r, 'patch').length - message.left.length;
  ui.offer.append(
    link(message.blob, S.patchName, `Download ${S.plural(count, 'file')} as ${S.patchName} (${S.size(message.blob.size)}, a patch archive for the lk client's Data folder)`),
  );
  if (message.left.length) {
    const left = message.left.map((l) => `${l.path}: ${l.reason}`).join('; ');
    ui.offer.append(`. Left out of it: ${left}.`);
  }
}

function showZip(r, message) {
  // Only the zip last asked for by this run is offered (the choice may have
  // changed since, or the zip be an earlier run's, packed more slowly).
  if (message.id !== r.zipWanted?.id) return;
  ui.offer.replaceChildren();
  if (message.error) {
    words(ui.offer, `No zip: ${message.error}`);
    return;
  }
  const name = r.zipWanted.tree ? 'm2lk-lk-tree.zip' : 'm2lk-outputs.zip';
  const names = r.zipWanted.tree ? "the inputs' own names" : "m2lk's names";
  const count = offered(r, r.zipWanted.tree ? 'tree' : 'zip').length;
  ui.offer.append(link(message.blob, name, `Download all ${S.plural(count, r.zipWanted.tree ? 'file' : 'output')} as ${name} (${S.size(message.blob.size)}, ${names})`));
}

function link(blob, name, text) {
  const url = URL.createObjectURL(blob);
  urls.push(url);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.id = 'download';
  words(a, text);
  return a;
}

// A line's own download in the download route: its Blob is asked of the
// worker when the link is first used, and the link then followed.
ui.results.addEventListener('click', (event) => {
  const a = event.target.closest?.('a[data-output]');
  if (!a || a.getAttribute('href') !== '#') return;
  event.preventDefault();
  if (!run) return;
  (run.linksWanted ??= new Map()).set(Number(a.dataset.output), a);
  worker.postMessage({type: 'output', item: toWorker(run, Number(a.dataset.output))});
});

// A line's item index as the worker knows it.
const toWorker = (r, k) => (r.view?.workerOf ? r.view.workerOf[k] : k);

function showOutput(r, reply) {
  if (!reply.blob) return;
  const message = {...reply, item: r.view?.viewOf ? r.view.viewOf.get(reply.item) : reply.item};
  if (r.singleWanted === message.item) {
    r.singleWanted = undefined;
    const output = r.outputs[0];
    ui.offer.replaceChildren(link(message.blob, baseName(output.name), `Download ${baseName(output.name)} (${S.size(output.size)})`));
  }
  const a = r.linksWanted?.get(message.item);
  if (a) {
    r.linksWanted.delete(message.item);
    a.href = URL.createObjectURL(message.blob);
    urls.push(a.href);
    a.click();
  }
}

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

// Drawing: the state, whole, onto the page. Each stage's words replace
// those of the one before.

// Sets an element's text, with each file name in it kept on one line
// (patch-Z.MPQ breaks at its hyphen otherwise). Unchanged text is left be.
const nameInText = /([\w.-]*\w\.(?:MPQ|mpq|zip)|[\w./-]+_lk)/;
function words(element, text) {
  if (element.dataset.words === text && element.childNodes.length) return;
  element.dataset.words = text;
  const parts = text.split(nameInText);
  element.replaceChildren(
    ...parts.map((part, i) => {
      if (i % 2 === 0) return part;
      const span = document.createElement('span');
      span.className = 'name';
      span.textContent = part;
      return span;
    }),
  );
}

// The names' roots offered, of the last plan drawn (a plan of thousands of
// paths is sorted once, not at each progress line).
let roots = {plan: undefined, choices: []};

function draw() {
  const running = !S.takesPicks(state.stage);
  // What is in.
  const lines = S.inputLines(state);
  ui.inputs.hidden = lines.length === 0;
  ui.inputsList.replaceChildren(
    ...lines.map((text) => {
      const li = document.createElement('li');
      li.textContent = text;
      return li;
    }),
  );
  ui.startOver.hidden = lines.length === 0 && state.stage === 'empty';
  ui.startOver.disabled = running;
  // The choice and its options.
  const choices = S.choiceStates(state);
  for (const radio of ui.choices) {
    radio.checked = radio.value === state.choice;
    radio.disabled = choices[radio.value].disabled;
  }
  why['write-folder'].textContent = choices.folder.why ? `(${choices.folder.why})` : '';
  const options = S.optionStates(state);
  ui.compress.checked = state.compress;
  ui.compress.disabled = options.compress.disabled;
  why.compress.textContent = options.compress.why ? `(${options.compress.why})` : '';
  ui.olderPick.disabled = options.older.disabled;
  why.older.textContent = options.older.why ? `(${options.older.why})` : '';
  words(ui.olderName, state.olderChecking ? `Reading ${state.olderChecking}…` : state.olderName ? `Adding to ${state.olderName}` : '');
  ui.olderRemove.hidden = !state.olderName;
  ui.olderRemove.disabled = options.older.disabled;
  if (roots.plan !== state.plan) roots = {plan: state.plan, choices: S.rootChoices(state.plan)};
  const root = state.plan?.root ?? '';
  if (ui.root.dataset.roots !== roots.choices.join('\n')) {
    ui.root.dataset.roots = roots.choices.join('\n');
    ui.root.replaceChildren(
      ...roots.choices.map((r) => {
        const option = document.createElement('option');
        option.value = r;
        option.textContent = S.rootWords(r);
        return option;
      }),
    );
  }
  ui.root.value = root;
  ui.root.disabled = options.root.disabled;
  ui.rootWords.textContent = options.root.why ? `(${options.root.why})` : S.namesWords(state.plan, chosenRoot !== undefined);
  // The one action.
  words(ui.save, S.actionWords(state));
  ui.save.disabled = !S.canStart(state);
  // The run.
  const ready = S.readyWords(state, summaryWords);
  words(ui.summary, ready || state.summary || '');
  ui.progress.textContent = S.progressWords(state);
  const moving = ['converting', 'writing'].includes(state.stage);
  ui.rate.textContent = moving ? S.rateWords(S.rate(state.speed, state.progress, performance.now())) : '';
  ui.bar.hidden = !['reading', 'listing', 'converting', 'writing', 'finishing', 'cancelling'].includes(state.stage);
  if (state.progress && moving) {
    ui.bar.max = state.progress.bytesTotal || 1;
    ui.bar.value = state.progress.bytesDone;
  } else {
    ui.bar.removeAttribute('value'); // no end known
  }
  ui.cancel.hidden = !run || run.phase === 'finished';
}

draw();

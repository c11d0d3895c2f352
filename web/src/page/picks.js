// The reading of picks and drops: files and folders picked or dropped are
// handed to the worker, which counts them and plans what is in; Start over
// empties it; a names' root chosen asks for a plan under it. A folder
// opened by the browser's directory picker is listed by the worker.
import {canFolder, fresh, plansAsked, resetState, state, ui, worker} from './app.js';
import {draw} from './draw.js';
import {forgetRun} from './save.js';
import * as S from '../state.js';

// The names' root the person chose (none: the worker's default).
export let chosenRoot;
export let set = 0; // every set of inputs, from one Start over to the next, has its own number

/** The person's picks, drops, Start over and names' root, listened to. */
export function listenForPicks() {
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
  ui.root.addEventListener('change', () => {
    if (!S.takesPicks(state.stage)) return;
    chosenRoot = ui.root.value;
    state.stage = 'reading';
    draw();
    askPlan(set, 'root');
  });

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
}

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
  resetState({...fresh(), choice, compress, olderName, olderChecking});
  forgetRun();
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

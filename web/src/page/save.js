// The saving: the choice of output and its options (the older patch picked
// is read by the worker at once), then Save, which reads the choice and
// starts the run where it sends it, and Cancel.
import {canSave, packs, plansAsked, settings, state, ui, variantsOf, worker} from './app.js';
import {draw} from './draw.js';
import {letGoOfOffer, offerOutputs} from './offer.js';
import {set} from './picks.js';
import {clearResults} from '../results.js';
import * as S from '../state.js';

// Beside the state, what the page holds but does not show: the older
// patch's File (once the worker has read it), and the run.
export let older = null;
let olderAsked = 0; // every older patch picked has its own number; only the last one's check counts
export let run = null; // the run in flight or last finished
const checking = new Map(); // older patches being read, by number

/** The choice and its options, Save and Cancel, listened to. */
export function listenForSave() {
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
  // words, not after the save picker (olderChecked takes the answer).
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
  ui.olderRemove.addEventListener('click', () => {
    olderAsked += 1;
    older = null;
    state.olderName = null;
    state.olderChecking = null;
    draw();
    ui.olderPick.focus();
  });
  ui.save.addEventListener('click', () => save());
  ui.cancel.addEventListener('click', () => cancel());
}

export function olderChecked(message) {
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

export function forgetRun() {
  letGoOfOffer();
  run = null;
  clearResults(ui.results);
  ui.notice.textContent = '';
  state.summary = '';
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

// What every part of the page shares: its elements, what it may be told
// before it starts, the worker, the one plain state that draw() shows, and
// the plans asked of the worker and not yet answered.
import workerSource from 'worker-source';
import * as S from '../state.js';

export const $ = (id) => document.getElementById(id);
export const ui = {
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
export const why = Object.fromEntries(['write-folder', 'compress', 'older'].map((id) => [id, $(`${id}-why`)]));

// What a page may be told before it starts (a test lowers the limit):
// downloadLimit is the most bytes of outputs this page keeps for a
// download where it cannot write files. Browsers keep Blobs in memory up to
// a limit of their own (about 2 GiB in Chromium, less in a private window),
// past which they fail without a useful word; the page stays well under it,
// so that its memory stays bounded too.
export const settings = {downloadLimit: 512 * 2 ** 20, ...globalThis.m2lkSettings};
export const canSave = typeof window.showSaveFilePicker === 'function';
export const canFolder = typeof window.showDirectoryPicker === 'function';

export const worker = new Worker(URL.createObjectURL(new Blob([workerSource], {type: 'text/javascript'})));

// The state is one object for the page's life: a Start over sets it anew in
// place (resetState), so that every part holds the same one.
export const state = fresh();
export function resetState(next) {
  for (const key of Object.keys(state)) delete state[key];
  Object.assign(state, next);
}

// The plans asked for and not yet answered, each with the set it was asked for.
export const plansAsked = [];

export function fresh() {
  return S.initialState({canSave, canFolder, downloadLimit: settings.downloadLimit});
}

// The case variants of models' skins in a plan (W00.SKIN beside w00.skin).
export const variantsOf = (plan) => plan.items.filter((item) => item.role === 'variant').length;

// Whether a route writes the tree to pack (every file, copies too).
export const packs = (route) => route.kind === 'patch' || route.names === 'tree';

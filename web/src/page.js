// The page's own thread: takes the dropped or picked files, hands them to
// the worker, and shows what it says. It reads no file and copies no
// converted byte: Files and file-system handles go to the worker by
// reference, and the worker writes every output where the run sends it.
import workerSource from 'worker-source';
import {showResults, summaryWords, walkable} from './results.js';

const $ = (id) => document.getElementById(id);
const ui = {
  pickFiles: $('pick-files'),
  pickFolder: $('pick-folder'),
  writeFolder: $('write-folder'),
  writeFolderNote: $('write-folder-note'),
  files: $('files'),
  folder: $('folder'),
  drop: $('drop'),
  originalNames: $('original-names'),
  patchArchive: $('patch-archive'),
  bar: $('bar'),
  progress: $('progress'),
  cancel: $('cancel'),
  notice: $('notice'),
  summary: $('summary'),
  offer: $('offer'),
  problemsOnly: $('problems-only'),
  results: $('results'),
};

// What a page may be told before it starts (a test lowers the limit):
// downloadLimit is the most bytes of outputs this page keeps for a
// download where it cannot write files. Browsers keep Blobs in memory up to
// a limit of their own (about 2 GiB in Chromium, less in a private window),
// past which they fail without a useful word; the page stays well under it,
// so that its memory stays bounded too.
const settings = {downloadLimit: 512 * 2 ** 20, ...globalThis.m2lkSettings};
// Where the browser lets the page write a file the person picks.
const canSave = typeof window.showSaveFilePicker === 'function';

const worker = new Worker(URL.createObjectURL(new Blob([workerSource], {type: 'text/javascript'})));
let run = null; // the run in flight or last finished
let urls = []; // Blob URLs of the last run, revoked when a new one starts
let zipsAsked = 0; // every zip asked of the worker, of any run, has its own number

ui.pickFiles.addEventListener('click', () => ui.files.click());
// Where the browser lets the page read a folder by a handle, the worker
// lists it: the page's thread then never holds thousands of Files.
ui.pickFolder.addEventListener('click', async () => {
  if (typeof window.showDirectoryPicker !== 'function') return ui.folder.click();
  if (busy(null)) return;
  let folder;
  try {
    folder = await window.showDirectoryPicker({mode: 'read'});
  } catch (error) {
    if (error?.name === 'AbortError') return; // the person closed the picker
    return ui.folder.click(); // not allowed here (a page opened from disk, say)
  }
  if (busy(null)) return;
  const r = begin(null);
  r.planWanted = true;
  // Paths start with the folder's name, as the folder input gives them.
  worker.postMessage({type: 'list', folder, prefix: folder.name + '/'});
});
ui.files.addEventListener('change', () => takeInputFiles(ui.files));
ui.folder.addEventListener('change', () => takeInputFiles(ui.folder));
for (const option of [ui.originalNames, ui.patchArchive]) {
  option.addEventListener('change', () => {
    if (run?.phase === 'finished' && run.route?.kind === 'download' && !run.cancelled) offerOutputs(run);
  });
}
ui.cancel.addEventListener('click', () => cancel());
walkable(ui.results);
ui.problemsOnly.addEventListener('change', () => ui.results.classList.toggle('problems-only', ui.problemsOnly.checked));

if (typeof window.showDirectoryPicker === 'function') {
  ui.writeFolder.hidden = false;
  ui.writeFolderNote.hidden = false;
  ui.writeFolder.addEventListener('click', async () => {
    if (busy(null)) return;
    let folder;
    try {
      folder = await window.showDirectoryPicker({mode: 'readwrite'});
    } catch {
      return; // the person closed the picker
    }
    if (busy(null)) return;
    const r = begin({kind: 'folder', folder});
    r.planWanted = true;
    worker.postMessage({type: 'list', folder});
  });
}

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
  const r = begin(null);
  let entries;
  try {
    entries = await droppedEntries(event.dataTransfer, r);
  } catch (error) {
    if (r !== run) return;
    r.phase = 'finished';
    showIdle();
    ui.summary.textContent = r.cancelled ? 'Cancelled while reading the folders.' : `Cannot read what was dropped: ${error.message}`;
    return;
  }
  if (r === run) sendEntries(r, entries);
});

// A run goes on: files picked now are not taken, and the page says so.
function busy(count) {
  if (!run || run.phase === 'finished' || run.phase === 'waiting') return false;
  const what = count === null ? 'The folder was not taken' : `${count === 1 ? 'The file' : `These ${count} items`} picked now ${count === 1 ? 'was' : 'were'} not taken`;
  ui.notice.textContent = `${what}: a run is still going. Wait for it to end, or cancel it, then pick again.`;
  return true;
}

function takeInputFiles(input) {
  const files = [...input.files];
  input.value = '';
  if (busy(files.length)) return;
  const r = begin(null);
  sendEntries(r, files);
}

// Files of a drop, with their paths inside the dropped folders.
async function droppedEntries(dataTransfer, r) {
  const roots = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null) ?? item.getAsFile());
  const entries = [];
  const walk = async (node) => {
    if (r.cancelled) throw new Error('cancelled');
    if (node instanceof File) entries.push({path: node.name, file: node});
    else if (node.isFile) entries.push({path: node.fullPath.replace(/^\/+/, ''), file: await entryFile(node)});
    else if (node.isDirectory) for (const child of await children(node)) await walk(child);
    if (entries.length % 200 === 0) showListing(r, entries.length);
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

// A new run: the last one's outputs and lines are let go.
function begin(route) {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  ui.results.replaceChildren();
  ui.results.hidden = true;
  ui.offer.replaceChildren();
  ui.notice.textContent = '';
  ui.summary.textContent = '';
  run = {
    route,
    phase: 'listing',
    items: [],
    results: [],
    outputs: [],
    counts: {},
    cancelled: false,
    started: performance.now(),
    lastDrawn: 0,
  };
  ui.cancel.hidden = false;
  showListing(run, 0);
  return run;
}

function showListing(r, found) {
  if (r !== run) return;
  ui.bar.hidden = false;
  ui.bar.removeAttribute('value'); // no end known yet
  ui.progress.textContent = found ? `Listing the files: ${found.toLocaleString('en')} found…` : 'Listing the files…';
}

// Hands the files to the worker a slice at a time, each slice in its own
// task: passing a File costs the page's thread a little, which adds up over
// a tree of thousands.
async function sendEntries(r, items) {
  const slice = 256;
  worker.postMessage({type: 'clear'});
  for (let at = 0; at < items.length; at += slice) {
    if (at > 0) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (r !== run || r.cancelled) return;
      showListing(r, at);
    }
    const entries = items.slice(at, at + slice).map((item) =>
      item instanceof File ? {path: item.webkitRelativePath || item.name, file: item} : {path: item.path, file: item.file},
    );
    worker.postMessage({type: 'add', entries});
  }
  if (r.cancelled) return;
  worker.postMessage({type: 'plan'});
  r.planWanted = true;
}

// The worker failed to start or broke down (out of memory, say).
worker.onerror = (event) => {
  event.preventDefault();
  if (run) run.phase = 'finished';
  showIdle();
  ui.summary.textContent = `The converter stopped: ${event.message || 'the browser gave no reason'}. Reload the page to try again.`;
};

worker.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'ready') $('version').textContent = message.version;
  const r = run;
  if (!r) return;
  switch (message.type) {
    case 'listing':
      return showListing(r, message.found);
    case 'plan':
      if (r.planWanted) {
        r.planWanted = false;
        choose(r, routeView(r, message));
      }
      return;
    case 'results':
      for (const result of message.results) take(r, r.viewOf ? {...result, item: r.viewOf.get(result.item)} : result);
      return showProgress(r, message.progress);
    case 'writing':
      ui.bar.removeAttribute('value');
      ui.progress.textContent = 'Writing the end of the file…';
      return;
    case 'done':
      return finish(r, message);
    case 'zip':
      return showZip(r, message);
    case 'mpq':
      return showPatch(r, message);
    case 'refused':
      // The patch archive cannot be made of what was planned: nothing was converted.
      r.phase = 'finished';
      showIdle();
      ui.summary.textContent = `Not converted: ${patchName} cannot be made of these files: ${message.reason}.`;
      focusSummary();
      return;
    case 'output':
      return showOutput(r, r.viewOf ? {...message, item: r.viewOf.get(message.item)} : message);
    case 'failed':
      r.phase = 'finished';
      showIdle();
      ui.summary.textContent = r.cancelled ? 'Cancelled while listing the folder; nothing was written.' : `The conversion stopped: ${message.error}`;
      return;
  }
};

const gib = (bytes) => `${(bytes / 2 ** 30).toFixed(1)} GiB`;
const amount = (bytes) => (bytes >= 2 ** 30 ? gib(bytes) : size(bytes));

// Where the outputs of a planned run go, decided before any is converted.
function choose(r, plan) {
  r.items = plan.items;
  r.leftAlone = plan.leftAlone;
  r.files = plan.files;
  r.bytes = plan.bytes;
  if (r.cancelled) return;
  if (!plan.items.length) {
    r.phase = 'finished';
    showIdle();
    ui.summary.textContent = plan.files
      ? `Found no model or skin among the ${plural(plan.files, 'file')} dropped.`
      : 'Nothing was dropped.';
    return;
  }
  if (r.route?.kind === 'folder') return convert(r, r.route);
  if (ui.patchArchive.checked) return choosePatch(r, plan);
  const single = plan.items.length === 1;
  // The outputs' size is known before any is read: a skin keeps its size,
  // and a model grows by 100 bytes a camera, a little.
  const need = single ? plan.items[0].size : plan.zipBytes;
  if (canSave) {
    r.phase = 'waiting';
    showIdle();
    const name = single ? baseName(plan.items[0].path) + '_lk' : zipName();
    ui.summary.textContent =
      `Ready: ${summaryWords(plan.items.filter((i) => i.role === 'model' || i.role === 'skin').map((i) => i.role))}, about ${amount(need)} of outputs. ` +
      `Pick where to save ${single ? 'the output' : 'them as one zip'}: each output is written there as it is converted.`;
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'save';
    button.textContent = single ? `Convert and save ${name}…` : 'Convert and save the zip…';
    button.addEventListener('click', () => save(r, single));
    ui.offer.replaceChildren(button);
    button.focus();
    return;
  }
  if (need > settings.downloadLimit) {
    // Refused before any conversion: it could not be offered whole.
    r.phase = 'finished';
    showIdle();
    ui.summary.textContent =
      `Not converted: the outputs would come to ${amount(need)}, more than this page can offer as a download in this browser ` +
      `(${amount(settings.downloadLimit)}), which keeps downloads in memory. Convert fewer files at once, or open this page ` +
      'in a Chromium-based browser (Chrome, Edge), where it writes them straight to a file you pick, however large.';
    focusSummary();
    return;
  }
  convert(r, {kind: 'download', limit: settings.downloadLimit});
}

// The same for a patch archive: one file, whatever the number of outputs.
// The plan's size counts every file as converted; where a file can be
// written, the worker judges each one by its head before the archive is
// laid out, and refuses it then if it must, before anything is written.
function choosePatch(r, plan) {
  const need = plan.archiveRefused ? plan.bytes : plan.archiveBytes;
  if (canSave) {
    r.phase = 'waiting';
    showIdle();
    ui.summary.textContent =
      `Ready: ${summaryWords(plan.items.filter((i) => i.role === 'model' || i.role === 'skin').map((i) => i.role))}, about ${amount(need)} of outputs. ` +
      `Pick where to save them as one patch archive: it is written there as they are converted, and only kept when whole.`;
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'save';
    button.textContent = `Convert and save ${patchName}…`;
    button.addEventListener('click', () => savePatch(r));
    ui.offer.replaceChildren(button);
    button.focus();
    return;
  }
  if (plan.archiveRefused) {
    r.phase = 'finished';
    showIdle();
    ui.summary.textContent = `Not converted: ${patchName} cannot be made of these files: ${plan.archiveRefused}.`;
    focusSummary();
    return;
  }
  if (need > settings.downloadLimit) {
    r.phase = 'finished';
    showIdle();
    ui.summary.textContent =
      `Not converted: ${patchName} would come to ${amount(need)}, more than this page can offer as a download in this browser ` +
      `(${amount(settings.downloadLimit)}), which keeps downloads in memory. Convert fewer files at once, or open this page ` +
      'in a Chromium-based browser (Chrome, Edge), where it writes the archive straight to a file you pick, up to 4 GiB.';
    focusSummary();
    return;
  }
  convert(r, {kind: 'download', limit: settings.downloadLimit});
}

async function savePatch(r) {
  if (r !== run || r.phase !== 'waiting') return;
  let handle;
  try {
    handle = await window.showSaveFilePicker({
      suggestedName: patchName,
      types: [{description: 'MPQ archive', accept: {'application/octet-stream': ['.mpq']}}],
    });
  } catch {
    return; // the person closed the picker
  }
  if (r !== run || r.phase !== 'waiting') return;
  ui.offer.replaceChildren();
  convert(r, {kind: 'file', handle, mpq: true});
}

const patchName = 'patch-Z.MPQ';
const zipName = () => (ui.originalNames.checked ? 'm2lk-lk-tree.zip' : 'm2lk-outputs.zip');

async function save(r, single) {
  if (r !== run || r.phase !== 'waiting') return;
  const suggestedName = single ? baseName(r.items[0].path) + '_lk' : zipName();
  let handle;
  try {
    handle = await window.showSaveFilePicker({suggestedName, ...(single ? {} : {types: [{description: 'Zip archive', accept: {'application/zip': ['.zip']}}]})});
  } catch {
    return; // the person closed the picker
  }
  if (r !== run || r.phase !== 'waiting') return;
  ui.offer.replaceChildren();
  convert(r, {kind: 'file', handle, single, original: ui.originalNames.checked});
}

function convert(r, route) {
  r.route = route;
  r.phase = 'converting';
  ui.cancel.hidden = false;
  ui.bar.hidden = false;
  ui.bar.max = 1;
  ui.bar.value = 0;
  ui.progress.textContent = 'Converting…';
  worker.postMessage({type: 'convert', route: workerRoute(route)});
}

// The plan as the run shows it: every file of the tree to pack (a patch
// archive, or a zip under the inputs' own names), else the models and skins
// alone, whose item indices viewOf maps the worker's to.
function routeView(r, plan) {
  r.viewOf = null;
  if (r.route?.kind !== 'folder' && (ui.patchArchive.checked || ui.originalNames.checked)) return plan;
  r.viewOf = new Map();
  plan.items.forEach((item, k) => {
    if (item.role === 'model' || item.role === 'skin') r.viewOf.set(k, r.viewOf.size);
  });
  const items = plan.items.filter((item, k) => r.viewOf.has(k)).map((item) => ({...item, group: r.viewOf.get(item.group)}));
  r.workerOf = [...r.viewOf.keys()];
  return {...plan, items};
}

const toWorker = (r, k) => (r.viewOf ? r.workerOf[k] : k);

// The worker's route for the page's own.
function workerRoute(route) {
  if (route.kind === 'folder') return {kind: 'folder'};
  if (route.kind === 'download') return ui.patchArchive.checked ? {kind: 'patch', limit: route.limit} : {kind: 'zip', names: ui.originalNames.checked ? 'tree' : 'm2lk', limit: route.limit};
  if (route.mpq) return {kind: 'patch', handle: route.handle};
  return route.single ? {kind: 'single', handle: route.handle} : {kind: 'zip', names: route.original ? 'tree' : 'm2lk', handle: route.handle};
}

function take(r, message) {
  r.results[message.item] = message;
  r.counts[message.status] = (r.counts[message.status] ?? 0) + 1;
  if (message.status === 'converted') r.outputs.push({...message.output, item: message.item, path: r.items[message.item].path});
}

// Redrawn at most ten times a second, and always for the last file.
function showProgress(r, progress) {
  const now = performance.now();
  if (progress.done !== progress.found && now - r.lastDrawn < 100) return;
  r.lastDrawn = now;
  ui.bar.max = progress.bytesTotal || 1;
  ui.bar.value = progress.bytesDone;
  const problems = (r.counts.refused ?? 0) + (r.counts.passedOver ?? 0);
  ui.progress.textContent =
    `${progress.done} of ${progress.found} files done, ${mib(progress.bytesDone)} of ${mib(progress.bytesTotal)} MiB` +
    (problems ? ` (${plural(problems, 'problem')} so far)` : '');
}

function cancel() {
  const r = run;
  if (!r || r.phase === 'finished' || r.cancelled) return;
  r.cancelled = true;
  ui.progress.textContent = 'Cancelling…';
  if (r.phase === 'waiting' || (r.phase === 'listing' && !r.planWanted && r.route?.kind !== 'folder')) {
    // Nothing was converted yet.
    r.phase = 'finished';
    showIdle();
    ui.offer.replaceChildren();
    ui.summary.textContent = 'Cancelled: nothing was converted.';
    focusSummary();
    return;
  }
  worker.postMessage({type: 'cancel'});
}

// Between runs: no bar, no cancel; the last progress line may stay, as a record.
function showIdle(keepProgress = false) {
  ui.cancel.hidden = true;
  ui.bar.hidden = true;
  if (!keepProgress) ui.progress.textContent = '';
}

async function finish(r, message) {
  if (r !== run) return;
  r.phase = 'finished';
  r.seconds = (performance.now() - r.started) / 1000;
  showIdle(!r.cancelled && !message.lost && !message.discarded);
  // A patch archive cancelled before it was whole is not kept: what was
  // converted into it cannot be had.
  if (message.discarded) {
    for (const result of r.results) {
      if (result?.status !== 'converted') continue;
      result.status = 'cancelled';
      result.reason = `the run was cancelled before ${r.route.handle.name} was whole (an archive is kept whole or not at all)`;
      delete result.output;
    }
    r.outputs = [];
  }
  // A picked file that could not be written holds nothing that can be had.
  if (message.lost) {
    for (const result of r.results) {
      if (result?.status !== 'converted') continue;
      result.status = 'refused';
      r.counts.converted -= 1;
      r.counts.refused = (r.counts.refused ?? 0) + 1;
      result.reason = `converted, but not saved: cannot write ${r.route.handle.name}: ${message.lost}`;
      delete result.output;
    }
    r.outputs = [];
  }
  // Lines never reached by a run cancelled or stopped.
  r.items.forEach((item, i) => {
    if (r.results[i]) return;
    const reason = message.lost ? `the run stopped first, as ${r.route.handle.name} could not be written` : 'the run was cancelled first';
    r.results[i] = {item: i, status: 'cancelled', reason};
  });
  const converted = r.results.filter((x) => x.status === 'converted').map((x) => r.items[x.item].role);
  const head = message.discarded
    ? `Cancelled after ${r.seconds.toFixed(1)} s: nothing was saved, and ${r.route.handle.name} is left as it was (an archive is kept whole or not at all)`
    : message.lost
    ? `Stopped after ${r.seconds.toFixed(1)} s: ${r.route.handle.name} could not be written (${message.lost}), so nothing converted can be had`
    : `${r.results.some((x) => x.status === 'cancelled') ? 'Cancelled after' : 'Done in'} ${r.seconds.toFixed(1)} s: converted ${summaryWords(converted)}` +
      ` (${mib(r.outputs.reduce((sum, o) => sum + o.size, 0))} MiB)`;
  await showResults(ui.results, r.items, r.results, () => r === run);
  if (r !== run) return;
  ui.summary.textContent = head + tally(r) + '.';
  if (!message.lost && !message.discarded) offerWritten(r);
  focusSummary();
}

// The counts other than the converted ones, as m2lk-batch lists them after its own.
function tally(r) {
  const c = r.counts;
  const parts = [
    c.passedOver ? `${c.passedOver} passed over` : '',
    c.refused ? `${c.refused} refused` : '',
    c.leftAlone ? `${plural(c.leftAlone, 'skin')} left alone with ${c.leftAlone === 1 ? 'its model' : 'their models'}` : '',
    r.results.some((x) => x.status === 'cancelled') ? `${plural(r.results.filter((x) => x.status === 'cancelled').length, 'file')} not converted` : '',
    r.leftAlone ? `${plural(r.leftAlone, 'other file')} (not .m2 or .skin, or outputs) left alone` : '',
  ].filter(Boolean);
  return parts.length ? `, ${parts.join(', ')}` : '';
}

function focusSummary() {
  ui.summary.focus({preventScroll: true});
  ui.summary.scrollIntoView({block: 'nearest'});
}

// What the run made, offered or said where it is.
function offerWritten(r) {
  const route = r.route;
  const count = r.outputs.length;
  if (route.kind === 'folder') {
    ui.offer.textContent = count ? `The outputs are written beside their inputs in ${route.folder.name}.` : '';
  } else if (route.kind === 'file') {
    const what = route.mpq ? `${plural(count, 'output')} in one patch archive` : route.single ? 'the output' : `${plural(count, 'output')} in one zip`;
    ui.offer.textContent = count ? `Saved ${what} as ${route.handle.name}.` : '';
  } else {
    offerOutputs(r);
  }
}

// One output is a download of its own; several go into one zip.
function offerOutputs(r) {
  ui.offer.replaceChildren();
  if (ui.patchArchive.checked && r.outputs.length) {
    // Or all of them in one patch archive, under the inputs' own names.
    ui.offer.textContent = `Packing ${plural(r.outputs.length, 'output')} into ${patchName}…`;
    zipsAsked += 1;
    r.zipWanted = {id: zipsAsked, patch: true};
    worker.postMessage({type: 'mpq', id: zipsAsked});
  } else if (r.outputs.length === 1) {
    // The one output's Blob is asked of the worker, which keeps it.
    const output = r.outputs[0];
    r.singleWanted = output.item;
    worker.postMessage({type: 'output', item: toWorker(r, output.item)});
  } else if (r.outputs.length > 1) {
    ui.offer.textContent = `Packing ${r.outputs.length} outputs into a zip…`;
    const original = ui.originalNames.checked;
    zipsAsked += 1;
    r.zipWanted = {id: zipsAsked, original};
    worker.postMessage({type: 'zip', id: zipsAsked, names: original ? 'tree' : 'm2lk'});
  }
}

function showPatch(r, message) {
  // As for the zip: only the archive last asked for by this run.
  if (message.id !== r.zipWanted?.id) return;
  ui.offer.replaceChildren();
  if (message.error) {
    ui.offer.textContent = `No ${patchName}: ${message.error}`;
    return;
  }
  const count = r.outputs.length - message.left.length;
  ui.offer.append(
    link(message.blob, patchName, `Download ${plural(count, 'output')} as ${patchName} (${size(message.blob.size)}, a patch archive for the lk client's Data folder)`),
  );
  if (message.left.length) {
    const left = message.left.map((l) => `${l.path}: ${l.reason}`).join('; ');
    ui.offer.append(`. Left out of it: ${left}.`);
  }
}

function showZip(r, message) {
  // Only the zip last asked for by this run is offered (the option may have
  // changed since, or the zip be an earlier run's, packed more slowly).
  if (message.id !== r.zipWanted?.id) return;
  ui.offer.replaceChildren();
  if (message.error) {
    ui.offer.textContent = `No zip: ${message.error}`;
    return;
  }
  const name = r.zipWanted.original ? 'm2lk-lk-tree.zip' : 'm2lk-outputs.zip';
  const names = r.zipWanted.original ? "the inputs' own names" : "m2lk's names";
  ui.offer.append(
    link(message.blob, name, `Download all ${r.outputs.length} outputs as ${name} (${size(message.blob.size)}, ${names})`),
  );
}

function link(blob, name, text) {
  const url = URL.createObjectURL(blob);
  urls.push(url);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.id = 'download';
  a.textContent = text;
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

function showOutput(r, message) {
  if (!message.blob) return;
  if (r.singleWanted === message.item) {
    r.singleWanted = undefined;
    const output = r.outputs[0];
    ui.offer.replaceChildren(link(message.blob, baseName(output.name), `Download ${baseName(output.name)} (${size(output.size)})`));
  }
  const a = r.linksWanted?.get(message.item);
  if (a) {
    r.linksWanted.delete(message.item);
    a.href = URL.createObjectURL(message.blob);
    urls.push(a.href);
    a.click();
  }
}

const plural = (n, word) => `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
function size(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 2 ** 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${mib(bytes)} MiB`;
}

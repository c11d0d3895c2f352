// The page's own thread: takes the dropped or picked files, hands them to
// the worker, and shows what it says. It reads no file and copies no
// converted byte: Files go to the worker by reference, outputs come back as
// Blobs, and downloads are Blob URLs.
import workerSource from 'worker-source';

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
  progress: $('progress'),
  summary: $('summary'),
  offer: $('offer'),
  results: $('results'),
};

const worker = new Worker(URL.createObjectURL(new Blob([workerSource], {type: 'text/javascript'})));
let run = null; // the conversion in flight or last finished
let urls = []; // Blob URLs of the last run, revoked when a new one starts
let reading = false; // a dropped or picked folder is being listed
let zipsAsked = 0; // every zip asked of the worker, of any run, has its own number

ui.pickFiles.addEventListener('click', () => ui.files.click());
ui.pickFolder.addEventListener('click', () => ui.folder.click());
ui.files.addEventListener('change', () => takeInputFiles(ui.files));
ui.folder.addEventListener('change', () => takeInputFiles(ui.folder));
ui.originalNames.addEventListener('change', () => {
  if (run && run.finished && !run.folder) offerOutputs(run);
});

if (typeof window.showDirectoryPicker === 'function') {
  ui.writeFolder.hidden = false;
  ui.writeFolderNote.hidden = false;
  ui.writeFolder.addEventListener('click', async () => {
    let folder;
    try {
      folder = await window.showDirectoryPicker({mode: 'readwrite'});
    } catch {
      return; // the person closed the picker
    }
    await convertFolderInPlace(folder);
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
  if (busy()) return;
  await listThenStart(() => droppedEntries(event.dataTransfer), null);
});

function busy() {
  if (reading || (run && !run.finished)) {
    ui.summary.textContent = 'Still converting the files picked before; wait for them to finish.';
    return true;
  }
  return false;
}

function takeInputFiles(input) {
  if (busy()) return;
  const entries = [...input.files].map((file) => ({path: file.webkitRelativePath || file.name, file}));
  input.value = '';
  start(entries, null);
}

// Files of a drop, with their paths inside the dropped folders.
async function droppedEntries(dataTransfer) {
  const roots = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => (item.webkitGetAsEntry ? item.webkitGetAsEntry() : null) ?? item.getAsFile());
  const entries = [];
  const walk = async (node) => {
    if (node instanceof File) entries.push({path: node.name, file: node});
    else if (node.isFile) entries.push({path: node.fullPath.replace(/^\/+/, ''), file: await entryFile(node)});
    else if (node.isDirectory) for (const child of await children(node)) await walk(child);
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

// Files under a folder picked for writing, with the folder handle of each.
async function folderEntries(folder, prefix = '', into = []) {
  for await (const handle of folder.values()) {
    const path = prefix + handle.name;
    if (handle.kind === 'directory') await folderEntries(handle, path + '/', into);
    else into.push({path, file: await handle.getFile(), folder, name: handle.name});
  }
  return into;
}

async function convertFolderInPlace(folder) {
  if (busy()) return;
  await listThenStart(() => folderEntries(folder), folder);
}

// Lists what was dropped or picked, then converts it; a folder the browser
// may not list is said so.
async function listThenStart(list, folder) {
  reading = true;
  ui.summary.textContent = 'Reading the folders…';
  let entries;
  try {
    entries = await list();
  } catch (error) {
    ui.summary.textContent = `Cannot read what was dropped: ${error.message}`;
    return;
  } finally {
    reading = false;
  }
  start(entries, folder);
}

function start(entries, folder) {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  ui.results.replaceChildren();
  ui.offer.replaceChildren();
  ui.summary.textContent = entries.length ? 'Converting…' : 'Nothing was dropped.';
  ui.progress.textContent = '';
  if (!entries.length) return;
  run = {
    entries,
    byPath: new Map(entries.map((e) => [e.path, e])),
    folder,
    items: [],
    lines: [],
    outputs: [],
    counts: {},
    writes: [],
    finished: false,
    started: performance.now(),
  };
  sendEntries(entries);
}

// Hands the files to the worker a slice at a time: passing a File costs the
// page's thread a little, which adds up over a tree of thousands.
async function sendEntries(entries) {
  const slice = 32; // about 20 ms of the page's thread
  for (let at = 0; at < entries.length; at += slice) {
    if (at > 0) await new Promise((resolve) => setTimeout(resolve, 0));
    worker.postMessage({type: 'add', entries: entries.slice(at, at + slice).map(({path, file}) => ({path, file}))});
  }
  worker.postMessage({type: 'convert'});
}

// The worker failed to start or broke down (out of memory, say).
worker.onerror = (event) => {
  event.preventDefault();
  if (run) run.finished = true;
  ui.summary.textContent = `The converter stopped: ${event.message || 'the browser gave no reason'}. Reload the page to try again.`;
};

let lastDrawn = 0;
worker.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'ready') $('version').textContent = message.version;
  if (!run) return;
  switch (message.type) {
    case 'ready':
      return;
    case 'plan':
      return showPlan(run, message);
    case 'results': {
      for (const result of message.results) showResult(run, result);
      // Redrawn at most ten times a second, and always for the last file.
      const progress = message.progress;
      const now = performance.now();
      if (progress.done === progress.found || now - lastDrawn >= 100) {
        lastDrawn = now;
        ui.progress.textContent =
          `${progress.done} of ${progress.found} files done, ` +
          `${mib(progress.bytesDone)} of ${mib(progress.bytesTotal)} MiB`;
      }
      return;
    }
    case 'done':
      return finish(run);
    case 'zip':
      return showZip(run, message);
    case 'failed':
      run.finished = true;
      ui.summary.textContent = `The conversion stopped: ${message.error}`;
      return;
  }
};

function showPlan(r, message) {
  r.items = message.items;
  r.leftAlone = message.leftAlone;
  r.lines = message.items.map((item) => {
    const line = document.createElement('li');
    line.dataset.path = item.path;
    line.dataset.status = 'waiting';
    line.append(span('status', 'Waiting: '), span('path', item.path));
    return line;
  });
  // The lines go into the page a few hundred at a time, so that laying out
  // a list of thousands never holds the page's thread for long; a result
  // for a line not yet in place is written into it all the same.
  r.linesPlaced = new Promise((resolve) => {
    const addLines = (at) => {
      if (r !== run || at >= r.lines.length) return resolve();
      ui.results.append(...r.lines.slice(at, at + 200));
      setTimeout(() => addLines(at + 200), 0);
    };
    addLines(0);
  });
  if (!message.items.length) {
    r.finished = true;
    ui.summary.textContent = `Found no model or skin among the ${r.entries.length} files dropped.`;
  }
}

const statusWords = {
  converted: 'Converted',
  passedOver: 'Passed over',
  refused: 'Refused',
  leftAlone: 'Left alone',
};

function showResult(r, message) {
  const item = r.items[message.item];
  const line = r.lines[message.item];
  r.counts[message.status] = (r.counts[message.status] ?? 0) + 1;
  line.dataset.status = message.status;
  const parts = [span('status', `${statusWords[message.status]}: `), span('path', item.path)];
  if (message.status === 'converted') {
    const output = {...message.output, path: item.path};
    r.outputs.push(output);
    parts.push(` → ${output.name} (${size(output.size)})`);
    if (r.folder) {
      r.writes.push(writeBeside(r, r.byPath.get(item.path), output, line));
    } else {
      // The Blob URL is made when the link is first used: making one costs
      // the page's thread a round trip to the browser, which adds up over
      // thousands of lines.
      const link = document.createElement('a');
      link.href = '#';
      link.addEventListener('click', () => {
        if (link.getAttribute('href') !== '#') return;
        link.href = URL.createObjectURL(output.blob);
        urls.push(link.href);
      });
      link.download = baseName(output.name);
      link.textContent = 'download';
      link.setAttribute('aria-label', `Download ${baseName(output.name)}`);
      link.className = 'single';
      parts.push(' ', link);
    }
  } else {
    parts.push(span('reason', `: ${message.reason}`));
  }
  line.replaceChildren(...parts);
}

// Writes an output beside its input, as m2lk-batch does: NAME_lk in the
// input's folder, replacing an older one. The browser writes to a temporary
// file and moves it into place on close, so a failed write keeps the older
// one; but it makes NAME_lk, empty, as soon as it is named, so a failed
// write takes away a NAME_lk that was not there before.
async function writeBeside(r, entry, output, line) {
  const name = entry.name + '_lk';
  let made = false;
  let writable = null;
  try {
    const handle = await entry.folder.getFileHandle(name).catch(async (error) => {
      if (error?.name !== 'NotFoundError') throw error;
      made = true;
      return entry.folder.getFileHandle(name, {create: true});
    });
    writable = await handle.createWritable();
    await writable.write(output.blob);
    await writable.close();
    line.append(' — written');
  } catch (error) {
    await writable?.abort().catch(() => {});
    if (made) await entry.folder.removeEntry(name).catch(() => {});
    r.counts.converted -= 1;
    r.counts.refused = (r.counts.refused ?? 0) + 1;
    line.dataset.status = 'refused';
    line.querySelector('.status').textContent = 'Refused: ';
    line.append(span('reason', ` — cannot write ${entry.name}_lk: ${error.message}`));
  }
}

async function finish(r) {
  await Promise.all([r.linesPlaced, ...r.writes]);
  r.finished = true;
  r.seconds = (performance.now() - r.started) / 1000;
  const c = r.counts;
  const said = [
    `${c.converted ?? 0} converted`,
    c.passedOver ? `${c.passedOver} passed over` : '',
    c.refused ? `${c.refused} refused` : '',
    c.leftAlone ? `${c.leftAlone} left alone with their models` : '',
    r.leftAlone ? `${r.leftAlone} other files (not .m2 or .skin, or outputs) left alone` : '',
  ].filter(Boolean);
  ui.summary.textContent = `Done in ${r.seconds.toFixed(1)} s: ${said.join(', ')}.`;
  if (r.folder) {
    ui.offer.textContent = c.converted ? `The outputs are written beside their inputs in ${r.folder.name}.` : '';
    return;
  }
  offerOutputs(r);
}

// One output is a download of its own; several go into one zip.
function offerOutputs(r) {
  ui.offer.replaceChildren();
  if (r.outputs.length === 1) {
    const output = r.outputs[0];
    ui.offer.append(link(output.blob, baseName(output.name), `Download ${baseName(output.name)} (${size(output.size)})`));
  } else if (r.outputs.length > 1) {
    ui.offer.textContent = `Packing ${r.outputs.length} outputs into a zip…`;
    const original = ui.originalNames.checked;
    zipsAsked += 1;
    r.zipWanted = {id: zipsAsked, original};
    worker.postMessage({
      type: 'zip',
      id: zipsAsked,
      entries: r.outputs.map((o) => ({name: original ? o.path : o.name, blob: o.blob})),
    });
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

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
function size(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 2 ** 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${mib(bytes)} MiB`;
}

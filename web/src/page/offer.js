// What a finished run offers: where its outputs were saved, or their
// downloads (one output, a zip of them, the patch archive), packed by the
// worker as the choice is now; and each line's own download.
import {packs, state, ui, worker} from './app.js';
import {words} from './draw.js';
import {older, run} from './save.js';
import * as S from '../state.js';

let urls = []; // Blob URLs of the last run, revoked when a new one starts
let zipsAsked = 0; // every zip asked of the worker, of any run, has its own number

/** The last run's offer let go: its Blob URLs revoked, its words gone. */
export function letGoOfOffer() {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  ui.offer.replaceChildren();
}

// What the offer of a run's outputs counts for the choice: every file of
// the tree to pack, or the conversions alone under m2lk's names.
function offered(r, choice) {
  if (choice !== 'tree' && choice !== 'patch') return r.outputs;
  return [...r.outputs.filter((o) => r.items[o.item].name !== null), ...r.copies];
}

// What the run made, offered or said where it is.
export function offerWritten(r, written) {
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
export function offerOutputs(r) {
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

export function showPatch(r, message) {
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

export function showZip(r, message) {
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
export function listenForLineDownloads() {
  ui.results.addEventListener('click', (event) => {
    const a = event.target.closest?.('a[data-output]');
    if (!a || a.getAttribute('href') !== '#') return;
    event.preventDefault();
    if (!run) return;
    (run.linksWanted ??= new Map()).set(Number(a.dataset.output), a);
    worker.postMessage({type: 'output', item: toWorker(run, Number(a.dataset.output))});
  });
}

// A line's item index as the worker knows it.
const toWorker = (r, k) => (r.view?.workerOf ? r.view.workerOf[k] : k);

export function showOutput(r, reply) {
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

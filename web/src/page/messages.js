// The worker's messages: the plans it answers, a run's results as they
// come with its progress and stages, its end and the run's words, and what
// it packs or reads for the offer and the older patch.
import {$, packs, plansAsked, state, ui, variantsOf, worker} from './app.js';
import {draw, focusSummary} from './draw.js';
import {offerWritten, showOutput, showPatch, showZip} from './offer.js';
import {set} from './picks.js';
import {olderChecked, run} from './save.js';
import {showResults, summaryWords, takeResults} from '../results.js';
import * as S from '../state.js';

let lastDrawn = 0;

/** The worker's messages, listened to. */
export function listenToWorker() {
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
}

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


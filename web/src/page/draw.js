// The drawing: the state, whole, onto the page (what is in, the choice and
// its options, the names' root, the one action and the run's words and
// progress). Each stage's words replace those of the one before. The
// results list and the offer of a finished run are drawn as they come
// (results.js, offer.js).
import {state, ui, why} from './app.js';
import {chosenRoot} from './picks.js';
import {run} from './save.js';
import {summaryWords} from '../results.js';
import * as S from '../state.js';

// Sets an element's text, with each file name in it kept on one line
// (patch-Z.MPQ breaks at its hyphen otherwise). Unchanged text is left be.
const nameInText = /([\w.-]*\w\.(?:MPQ|mpq|zip)|[\w./-]+_lk)/;
export function words(element, text) {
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

export function draw() {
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

export function focusSummary() {
  ui.summary.focus({preventScroll: true});
  ui.summary.scrollIntoView({block: 'nearest'});
}

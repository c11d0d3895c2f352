// The page's own thread: takes the dropped or picked files, hands them to
// the worker, and shows what it says. It reads no file, not even a File's
// size, and copies no converted byte: Files and file-system handles go to
// the worker by reference (a File posted has its size read by the browser
// on this thread, once: see send() in page/picks.js), the worker counts
// what is in, and writes every output where the run sends it.
//
// What the page shows is drawn from one plain state (state.js) by draw();
// the handlers change the state, then draw it. The results list and the
// offer of a finished run are drawn as they come (results.js). This file
// only wires the parts, each of one concern (page/):
//  - app.js: what they share: the elements, the worker, the state;
//  - picks.js: the reading of picks and drops, Start over, the names' root;
//  - save.js: the choice and its options, Save and Cancel, the run started;
//  - messages.js: the worker's messages, a run's results and its end;
//  - offer.js: what a finished run offers, and each line's download;
//  - draw.js: the drawing.
import {$, ui} from './page/app.js';
import {draw} from './page/draw.js';
import {listenToWorker} from './page/messages.js';
import {listenForLineDownloads} from './page/offer.js';
import {listenForPicks} from './page/picks.js';
import {listenForSave, run} from './page/save.js';
import {walkable} from './results.js';

listenForPicks();
listenForSave();
walkable(ui.results, {problemsOnly: ui.problemsOnly, search: $('results-search'), save: $('save-report'), count: $('results-count'), detail: $('results-detail'),
  report: () => run && {items: run.items, results: run.results, route: run.route, written: run.written}});
listenForLineDownloads();
listenToWorker();
draw();

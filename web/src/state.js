// The page's state, as plain data, and the pure functions that say what it
// shows: page.js keeps one such state, changes it as the person and the
// worker act, and draws it. Nothing here touches the document or the worker.
//
// A state is
//   {stage, canSave, canFolder, downloadLimit, choice, compress, olderName,
//    olderChecking, inputs, listed, found, plan, progress, speed, problems,
//    summary}
// where
//   stage: 'empty' (nothing is in) | 'reading' (files being handed to the
//       worker or listed, a plan asked for) | 'ready' (planned, Save waits) |
//       'saving' (the save picker is open) | 'listing' (the folder of a run
//       in place being listed) | 'converting' | 'writing' (outputs going
//       into the picked file) |
//       'finishing' (the end of the file) | 'cancelling' | 'done';
//   canSave: the browser lets the page write a file the person picks;
//   canFolder: it lets the page write into a folder the person picks;
//   downloadLimit: the most bytes of outputs offered as downloads where
//       the page cannot write a file;
//   choice: 'zip' (m2lk's names) | 'tree' (the tree to pack, as a zip) |
//       'patch' (the patch archive) | 'folder' (each output beside its input);
//   compress, olderName: the patch archive's options (the older patch's
//       File itself is the page's to hold);
//   olderChecking: the name of an older patch picked and being read, or null;
//   inputs: what is in, by top folder: [{name, files, bytes}], name '' for
//       files picked or dropped alone, as the worker's last plan counts it;
//   listed: the names of folders the worker is listing for a pick;
//   found: files found so far while reading;
//   plan: the worker's last plan, or null;
//   progress: the run's last {done, found, bytesDone, bytesTotal}, or null;
//   speed: the clock's samples of bytes done, for the rate (see nextSpeed);
//   problems: refusals and files passed over so far in the run;
//   summary: what the last run came to, or why it could not start.

export const patchName = 'patch-Z.MPQ';

/** A state with nothing in. */
export function initialState({canSave = false, canFolder = false, downloadLimit = Infinity} = {}) {
  return {
    stage: 'empty',
    canSave,
    canFolder,
    downloadLimit,
    choice: 'zip',
    compress: false,
    olderName: null,
    olderChecking: null,
    inputs: [],
    listed: [],
    found: 0,
    plan: null,
    progress: null,
    speed: null,
    problems: 0,
    summary: '',
  };
}

/** Whether files picked now are taken: not while a run goes on. */
export function takesPicks(stage) {
  return !['saving', 'listing', 'converting', 'writing', 'finishing', 'cancelling'].includes(stage);
}

/** Whether a pick now starts a new set (the last one was saved). */
export function startsOver(stage) {
  return stage === 'done';
}

/**
 * What is in once `entries` ([{path, size}]) are added to `inputs`: files by
 * the top folder of their paths, '' for a file alone. `seen` (a Map of path
 * to size, changed in place) makes a path added twice one input, the later
 * one counting.
 */
export function addInputs(inputs, entries, seen) {
  const groups = new Map(inputs.map((g) => [g.name, {...g}]));
  for (const {path, size} of entries) {
    const name = path.includes('/') ? path.slice(0, path.indexOf('/')) : '';
    if (!groups.has(name)) groups.set(name, {name, files: 0, bytes: 0});
    const group = groups.get(name);
    if (seen.has(path)) {
      group.bytes -= seen.get(path);
    } else {
      group.files += 1;
    }
    group.bytes += size;
    seen.set(path, size);
  }
  return [...groups.values()];
}

/**
 * What is in, as lines to show: each folder with its files and bytes, the
 * files alone, and the folders the worker is listing.
 */
export function inputLines(state) {
  const lines = state.inputs.map((g) => `${g.name ? `${g.name}/` : 'Files picked alone'}: ${plural(g.files, 'file')}, ${amount(g.bytes)}`);
  if (state.listed.length) lines.push(`${state.listed.map((n) => `${n}/`).join(', ')}: being listed`);
  return lines;
}

/**
 * The names' roots a person may choose among: "" (the paths as they are)
 * and every folder prefix of the first path, in code-point order, that lies
 * below the plan's root (or of the first path when none does), with the
 * plan's own root among them. Each ends in "/".
 */
export function rootChoices(plan) {
  if (!plan) return [''];
  const root = plan.root ?? '';
  const paths = plan.items.map((i) => i.path).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const first = paths.find((p) => p.startsWith(root)) ?? paths[0] ?? '';
  const choices = [''];
  for (let at = first.indexOf('/'); at >= 0; at = first.indexOf('/', at + 1)) choices.push(first.slice(0, at + 1));
  if (!choices.includes(root)) choices.push(root);
  return choices;
}

/** A root as a person reads it. */
export function rootWords(root) {
  return root === '' ? '(the top: the paths as picked)' : root;
}

/**
 * What the plan says of its names: an example, the files it leaves out, and
 * (for the worker's own root, not one chosen) whether it found a folder the
 * client knows.
 */
export function namesWords(plan, chosen = false) {
  if (!plan || !plan.items.length) return '';
  const named = plan.items.filter((i) => i.name !== null);
  const example = named.length ? `e.g. ${(named[0].name ?? named[0].path)}` : 'no file lies below it';
  const outside = plan.items.length - named.length;
  const left = outside ? `; ${plural(outside, 'file')} outside it left out of the pack` : '';
  const unknown = plan.knownRoot === false && !chosen ? '; none of the client\'s folders (creature, world, …) was found in the paths' : '';
  return `${example}${left}${unknown}`;
}

// The choices a state can make, and why one cannot be made here: none
// while a run goes on, whose choice was read at its Save.
export function choiceStates(state) {
  const busy = !takesPicks(state.stage);
  const open = {disabled: busy, why: ''};
  return {
    zip: open,
    tree: open,
    patch: open,
    folder: state.canFolder
      ? open
      : {disabled: true, why: 'this browser cannot write into a folder (Chrome and Edge can)'},
  };
}

/**
 * Which options apply to the choice, each {disabled, why}: the patch's
 * compression and older patch, and the names' root (which names the pack's
 * files, so it means nothing where outputs keep m2lk's names or their place).
 */
export function optionStates(state) {
  const patchOnly = state.choice === 'patch' ? {disabled: false, why: ''} : {disabled: true, why: 'for the patch archive only'};
  const busy = !takesPicks(state.stage);
  const root =
    state.choice === 'folder'
      ? {disabled: true, why: 'a folder is converted where it lies'}
      : state.choice === 'zip'
      ? {disabled: true, why: "m2lk's names are the inputs' paths, NAME_lk"}
      : {disabled: busy || !state.plan?.items.length, why: ''};
  return {
    compress: busy ? {...patchOnly, disabled: true} : patchOnly,
    older: busy ? {...patchOnly, disabled: true} : patchOnly,
    root,
  };
}

const converted = (item) => item.role === 'model' || item.role === 'skin';

/**
 * The lines a run of the choice shows, of the plan's items: every file of
 * the tree to pack (the tree's zip, the patch archive), or the models and
 * skins alone (m2lk's names, a folder in place). `viewOf` maps the worker's
 * item index to the line's (null: the same), `workerOf` back.
 */
export function runView(plan, choice) {
  if (choice === 'tree' || choice === 'patch') return {items: plan.items, viewOf: null, workerOf: null};
  const viewOf = new Map();
  plan.items.forEach((item, k) => {
    if (converted(item)) viewOf.set(k, viewOf.size);
  });
  const items = [...viewOf.keys()].map((k) => ({...plan.items[k], group: viewOf.get(plan.items[k].group) ?? viewOf.get(k)}));
  return {items, viewOf, workerOf: [...viewOf.keys()]};
}

/** One output alone, under the zip of m2lk's names, is saved as itself. */
export function single(state) {
  return state.choice === 'zip' && state.plan?.items.filter(converted).length === 1;
}

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);

/** The name the output is offered or saved under. */
export function outputName(state) {
  if (state.choice === 'patch') return patchName;
  if (state.choice === 'tree') return 'm2lk-lk-tree.zip';
  if (single(state)) return baseName(state.plan.items.find(converted).path) + '_lk';
  return 'm2lk-outputs.zip';
}

/** The primary button's words, for the choice. */
export function actionWords(state) {
  if (state.choice === 'folder') return 'Pick a folder and convert it in place…';
  const name = state.choice === 'zip' && !single(state) ? 'the zip' : state.choice === 'tree' ? 'the tree as a zip' : outputName(state);
  return state.canSave ? `Convert and save ${name}…` : `Convert, then download ${name}`;
}

/**
 * Whether Save can be pressed now: once planned, and again after a run, for
 * another choice over the same picks; not while an older patch is read.
 */
export function canStart(state) {
  if (!['ready', 'done', 'empty'].includes(state.stage)) return false;
  if (state.choice === 'folder') return state.canFolder;
  if (state.stage === 'empty' || !state.plan?.items.length || state.olderChecking) return false;
  return !tooLarge(state);
}

/** The bytes of outputs the choice comes to, if every file converts. */
export function need(state) {
  const plan = state.plan;
  if (!plan) return 0;
  if (state.choice === 'patch') return plan.archiveRefused ? plan.bytes : plan.archiveBytes;
  if (single(state)) return plan.items.find(converted).size;
  if (state.choice === 'tree') return plan.treeZipBytes ?? plan.zipBytes;
  return plan.zipBytes;
}

// Where the page cannot write a file, what it offers is held in memory, up
// to `downloadLimit`: the reason a run would pass it, or null. A patch
// archive that cannot be made at all is told here too, as nothing else can
// tell it before the run.
export function tooLarge(state) {
  if (state.canSave || state.choice === 'folder' || !state.plan?.items.length) return null;
  const limit = state.downloadLimit;
  const what = state.choice === 'patch' ? patchName : 'the outputs';
  if (state.choice === 'patch' && state.plan.archiveRefused) {
    return `Not converted: ${patchName} cannot be made of these files: ${state.plan.archiveRefused}.`;
  }
  if (need(state) <= limit) return null;
  const where = state.choice === 'patch' ? 'it writes the archive straight to a file you pick, up to 4 GiB' : 'it writes them straight to a file you pick, however large';
  return (
    `Not converted: ${what} would come to ${amount(need(state))}, more than this page can offer as a download in this browser ` +
    `(${amount(limit)}), which keeps downloads in memory. Convert fewer files at once, or open this page ` +
    `in a Chromium-based browser (Chrome, Edge), where ${where}.`
  );
}

/**
 * The words of the line above the primary button while the page waits for
 * Save: what is planned and where it goes, or why it cannot go there. Any
 * other stage has none: the run's words replace them.
 */
export function readyWords(state, summaryWords) {
  if (state.stage !== 'ready' && !(state.stage === 'empty' && state.choice === 'folder')) return '';
  if (state.choice === 'folder') {
    return (
      'Pick the folder to convert: each output is written beside its input there, named as m2lk-batch names it ' +
      '(wolf.m2 → wolf.m2_lk), and older outputs are replaced. The files picked above are not used.'
    );
  }
  const plan = state.plan;
  if (!plan) return '';
  if (!plan.items.length) {
    return plan.files ? `Found no model or skin among the ${plural(plan.files, 'file')} picked.` : 'Nothing was picked.';
  }
  const refused = tooLarge(state);
  if (refused) return refused;
  const head = `Ready: ${summaryWords(plan.items.filter(converted).map((i) => i.role))}, about ${amount(need(state))} of outputs.`;
  if (!state.canSave) return `${head} Each is offered as a download when converted.`;
  if (state.choice === 'patch') {
    return `${head} Pick where to save them as one patch archive: it is written there as they are converted, and only kept when whole.`;
  }
  return `${head} Pick where to save ${single(state) ? 'the output' : 'them as one zip'}: each output is written there as it is converted.`;
}

/** The progress line of the stage; the run's counts once it is done. */
export function progressWords(state) {
  const p = state.progress;
  const counts = p
    ? `${p.done} of ${p.found} files done, ${mib(p.bytesDone)} of ${mib(p.bytesTotal)} MiB` +
      (state.problems ? ` (${plural(state.problems, 'problem')} so far)` : '')
    : '';
  switch (state.stage) {
    case 'reading':
    case 'listing':
      return state.found ? `Listing the files: ${state.found.toLocaleString('en')} found…` : 'Listing the files…';
    case 'converting':
      return counts || 'Converting…';
    case 'writing':
      return counts || 'Writing…';
    case 'finishing':
      return 'Writing the end of the file…';
    case 'cancelling':
      return 'Cancelling…';
    case 'done':
      return counts;
    default:
      return '';
  }
}

// The rate is taken over the last few seconds of samples, so that it
// follows the run without jumping at each file.
const speedWindow = 5000;

/** A new speed record for a run started at `t` (ms). */
export function startSpeed(t) {
  return {started: t, samples: [{t, bytes: 0}]};
}

/** The speed record with the sample of `bytes` done at `t` (ms) added. */
export function nextSpeed(speed, t, bytes) {
  const samples = [...speed.samples, {t, bytes}];
  // Keep the newest sample at least `speedWindow` old, and those after it.
  while (samples.length > 2 && samples[1].t <= t - speedWindow) samples.shift();
  return {...speed, samples};
}

/**
 * The rate in bytes a second and the seconds left, or null until a second
 * of the run has passed (or nothing was done yet).
 */
export function rate(speed, progress, now) {
  if (!speed || !progress || now - speed.started < 1000) return null;
  const first = speed.samples[0];
  const last = speed.samples.at(-1);
  if (last.t <= first.t || last.bytes <= first.bytes) return null;
  const perSecond = ((last.bytes - first.bytes) * 1000) / (last.t - first.t);
  const left = Math.max(0, progress.bytesTotal - progress.bytesDone) / perSecond;
  return {perSecond, left};
}

/** The rate and time left as words, or '' when there is none. */
export function rateWords(r) {
  if (!r) return '';
  return `${(r.perSecond / 2 ** 20).toFixed(1)} MiB/s, about ${duration(r.left)} left`;
}

function duration(seconds) {
  const s = Math.ceil(seconds);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

/**
 * The worker's route for the choice, as its `convert` message takes it:
 * `handle` is the file picked to save into (none for a download), `older`
 * the File of an older patch to carry over.
 */
export function routeFor(state, {handle, older} = {}) {
  const into = handle ? {handle} : {};
  switch (state.choice) {
    case 'folder':
      return {kind: 'folder'};
    case 'patch':
      return {kind: 'patch', ...into, compress: state.compress, ...(older ? {older} : {})};
    case 'tree':
      return {kind: 'zip', names: 'tree', ...into};
    default:
      // One output alone is saved as itself, not as a zip of one.
      return handle && single(state) ? {kind: 'single', handle} : {kind: 'zip', names: 'm2lk', ...into};
  }
}

export const plural = (n, word) => `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;
export const mib = (bytes) => (bytes / 2 ** 20).toFixed(1);
export function size(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 2 ** 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${mib(bytes)} MiB`;
}
export const amount = (bytes) => (bytes >= 2 ** 30 ? `${(bytes / 2 ** 30).toFixed(1)} GiB` : size(bytes));

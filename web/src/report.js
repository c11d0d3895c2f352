// The report of a run, as m2lk-batch --json writes it for the same files:
// one JSON object a line, {"input", "output", "kind", "status", "model"?,
// "reason"?, "bytes"} in that order, so that a run in the page and one of
// the command can be compared line by line, and read by the same scripts.
//
// The routes and their commands:
//   beside: each output beside its input, NAME_lk (the folder route, and a
//     zip under m2lk's names): m2lk-batch --json PATH
//   tree: the tree to pack, under the inputs' own names below the root (a
//     zip of the tree): m2lk-batch --json --into DIR -R PATH
//   patch: the patch archive: m2lk-batch --json --mpq FILE -R PATH
// In the order m2lk-batch -j 1 gives them: beside the inputs and into a
// tree, as its walk takes the files (a folder's files by name, then its
// folders), each model followed by its skins and then its animations; into
// an archive, the files refused for their names first, then the refusals
// and passings-over that its heads tell, then the entries in the
// archive's order (the byte order of their names), then the archive.
import {byCodePoint} from './natural.js';
import {isOrphan} from './rows.js';

/** Which of the report's routes a page's route is ('beside', 'tree' or 'patch'). */
export function reportRoute(route) {
  if (!route) return 'beside';
  if (route.kind === 'patch' || route.mpq) return 'patch';
  if ((route.kind === 'zip' && route.names === 'tree') || (route.kind === 'file' && route.original && !route.single)) return 'tree';
  return 'beside';
}

// A JSON string as m2lk-batch writes one: '"', '\' and control characters
// escaped (\n and \t by name, the others and DEL as \u00XX), everything
// else as it is. A lone surrogate, which a name in UTF-8 never holds, is
// written as its escape, as the command writes a byte that is not UTF-8.
export function jsonString(text) {
  let out = '"';
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22 || c === 0x5c) out += '\\' + text[i];
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x09) out += '\\t';
    else if (c < 0x20 || c === 0x7f) out += '\\u' + c.toString(16).padStart(4, '0');
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      out += text[i] + text[i + 1];
      i += 1;
    } else if (c >= 0xd800 && c <= 0xdfff) out += '\\u' + c.toString(16);
    else out += text[i];
  }
  return out + '"';
}

/** One line, its fields in m2lk-batch's order; `input` or `output` may be null. */
export function jsonLine({input, output, kind, status, model, block, reason, bytes}) {
  const value = (v) => (v === null || v === undefined ? 'null' : jsonString(v));
  return (
    `{"input":${value(input)},"output":${value(output)},"kind":"${kind}","status":"${status}"` +
    (model !== undefined && model !== null ? `,"model":${jsonString(model)}` : '') +
    (block !== undefined ? `,"block":${block}` : '') +
    (reason ? `,"reason":${jsonString(reason)}` : '') +
    `,"bytes":${bytes}}`
  );
}

const endsWith = (path, tail) => path.length > tail.length && path.slice(-tail.length).replace(/[A-Z]/g, (c) => c.toLowerCase()) === tail;
const isModelName = (path) => endsWith(path, '.m2');
const isSkinName = (path) => endsWith(path, '.skin');

// What m2lk-batch calls a file: a model (any .m2), a skin, or a file.
function kindOf(item) {
  if (item.role === 'model' || item.role === 'skin') return item.role;
  if (item.role === 'variant') return 'skin';
  if (item.role === 'copy') return isModelName(item.path) ? 'model' : isSkinName(item.path) ? 'skin' : 'file';
  return 'file';
}

// The order of m2lk-batch's walk: by name, a folder's files before its folders.
function walkCompare(a, b) {
  const x = a.split('/');
  const y = b.split('/');
  for (let i = 0; i < x.length && i < y.length; i++) {
    const fileX = i === x.length - 1;
    const fileY = i === y.length - 1;
    if (fileX !== fileY) return fileX ? -1 : 1;
    const c = byCodePoint(x[i], y[i]);
    if (c !== 0) return c;
  }
  return x.length - y.length;
}

const memberOrder = {model: 0, skin: 1, animation: 2, copy: 3};

// The items in the walk's order: each group at its first item's place, its
// model first, then its skins, then the rest, each by name.
function walkOrder(items) {
  const groups = new Map();
  items.forEach((item, i) => {
    const head = items[item.group] !== undefined ? item.group : i;
    if (!groups.has(head)) groups.set(head, []);
    groups.get(head).push(i);
  });
  const heads = [...groups.keys()].sort((a, b) => walkCompare(items[a].path, items[b].path));
  return heads.flatMap((head) =>
    groups.get(head).sort((a, b) =>
      a === head ? -1 : b === head ? 1 : (memberOrder[items[a].role] ?? 3) - (memberOrder[items[b].role] ?? 3) || byCodePoint(items[a].path, items[b].path),
    ),
  );
}

// Refusals that an archive's run tells while it walks, before any head is read.
const refusedByName = (reason) => /^its name holds a '\\'|^another input of this run/.test(reason ?? '');

const statusOf = {converted: 'converted', copied: 'copied', passedOver: 'passed-over', refused: 'failed'};

/**
 * The report's lines (without their line ends) of a run's plan items and
 * results (by item), for `route` (a page's route, or 'beside', 'tree',
 * 'patch'). `written` ({name, bytes, older?}) is the patch archive written,
 * for its own line, and with `older` ({name, entries}, entries as the m2lk
 * package's archiveOver tells them) the older patch's entries it carries,
 * each a line as m2lk-batch writes it of the FILE it updates, its named ones
 * among the run's in the archive's order, the others after them by slot;
 * `into` is what the tree's outputs are named below ("" for the
 * tree's top, a zip's). Files left alone or out, and files not reached by a
 * cancelled run, have no line, as in m2lk-batch; in an archive that was not
 * written, every file of it is "not-written".
 */
export function reportLines(items, results, {route, written = null, into = ''} = {}) {
  const kind = typeof route === 'string' ? route : reportRoute(route);
  const pack = kind !== 'beside';
  const line = (i) => {
    const item = items[i];
    const result = results[i];
    if (!result) return null;
    const orphan = isOrphan(items, i);
    const fileKind = kindOf(item);
    const name = item.name === undefined ? item.path : item.name;
    if (name === null && pack) return null; // outside the pack's root
    let status = statusOf[result.status];
    let reason = result.reason ?? '';
    let bytes = 0;
    if (kind === 'patch' && result.status === 'cancelled') {
      status = 'not-written';
      reason = 'the archive was not written';
    }
    if (!status) return null;
    if (status === 'converted' || status === 'copied') {
      // In a compressed archive, what it stores of the file.
      bytes = result.output?.stored ?? result.output?.size ?? 0;
      // What m2lk-batch says of a skin it copies as it is, having no model.
      reason = orphan && pack ? 'without its model: copied as it is' : '';
    }
    if (status === 'passed-over' && !reason) reason = 'empty: nothing to convert';
    const output =
      kind === 'beside' ? item.path + '_lk'
      : kind === 'tree' ? (into ? `${into}/${name}` : name)
      : status === 'failed' && refusedByName(reason) ? name
      : name.replaceAll('/', '\\');
    const model = item.role === 'skin' && !orphan && items[item.group] ? items[item.group].path : undefined;
    return {
      text: jsonLine({input: item.path, output, kind: fileKind, status, model, reason, bytes}),
      output,
      early: status === 'failed' && refusedByName(reason) ? 0 : status === 'failed' || status === 'passed-over' ? 1 : 2,
    };
  };
  const lines = walkOrder(items).map(line).filter(Boolean);
  if (kind !== 'patch') return lines.map((l) => l.text);
  // The older patch's entries: those with a name among the run's, those
  // without after them, by slot.
  const older = written?.older;
  const carried = (older?.entries ?? []).filter((e) => e.name !== null);
  const unnamed = (older?.entries ?? []).filter((e) => e.name === null).sort((a, b) => a.slot - b.slot);
  const entryLine = (e) =>
    jsonLine({input: older.name, output: e.name, kind: 'entry', status: e.replaced ? 'replaced' : 'carried-over', block: e.block, bytes: e.replaced ? 0 : e.bytes});
  // Stable: the walk's order among the refusals, the archive's among its entries.
  const entries = [...lines.filter((l) => l.early === 2), ...carried.map((e) => ({text: entryLine(e), output: e.name}))].sort((a, b) => byCodePoint(a.output, b.output));
  const out = [...lines.filter((l) => l.early === 0), ...lines.filter((l) => l.early === 1), ...entries, ...unnamed.map((e) => ({text: entryLine(e)}))].map((l) => l.text);
  if (written) out.push(jsonLine({input: null, output: written.name, kind: 'archive', status: 'written', bytes: written.bytes}));
  return out;
}

/** The report as the text of a file: its lines, each ended by "\n". */
export function reportText(items, results, options) {
  return reportLines(items, results, options).map((l) => l + '\n').join('');
}

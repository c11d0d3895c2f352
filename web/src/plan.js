// Which of the dropped files go where, by m2lk-batch's rules, from their
// paths alone (paths relative to what was dropped, "/" between folders):
//  - a name ending in ".m2" or ".M2" is a model; its companion skins are the
//    files of its own folder named by m2lk's rule (the model's name less its
//    last three characters, then "00.skin" to "03.skin"); where no file has a
//    companion's exact name, the first (in name order) whose name differs
//    from it only in the case of ASCII letters (TIGER00.SKIN for Tiger.M2),
//    as the game's archives and Windows take names; never another model;
//  - in a folder that has a model, any other skin whose name differs from a
//    model's companion skin only in ASCII case (W00.SKIN beside w00.skin) is
//    a "case variant": no model's skin, and never in the tree to pack, where
//    an archive (it tells names apart without regard to case) would take it
//    in the skin's place: the pack fails it in words, and m2lk's outputs
//    leave it alone, as m2lk-batch does beside the inputs;
//  - its animation files are the files of its folder named as the model less
//    ".m2", then four digits, "-", two digits and ".anim" (in any ASCII case),
//    each one the first such model's;
//  - a skin that two models name (wolf.m2 and wolf.M2 in one folder) is the
//    first model's;
//  - an output beside its input (".m2_lk", ".skin_lk"), or one of m2lk's
//    temporary files (NAME.m2lk-XXXXXXXX.tmp), is never an input;
//  - every other file is one the tree to pack copies, as m2lk-batch --into
//    and --mpq do: a skin among them is a skin without its model ("orphan"),
//    copied as it is there, and converted on its own where the outputs are
//    m2lk's (NAME_lk beside the inputs, or a zip of them).
// What becomes of a model (converted, copied when it is already lk, or
// refused with its skins and animation files) its head tells, at the run.

/** @typedef {{path: string, size: number}} Entry */

/**
 * Why a case variant is left out of the tree to pack, beside the companion
 * skin at `path`: an archive takes both names as one, so its raw copy would
 * stand in the converted skin's place. m2lk-batch's words.
 */
export const caseVariantReason = (path) =>
  `its name differs only in case from the companion skin ${path.slice(path.lastIndexOf('/') + 1)} beside it, ` +
  "which an archive (it tells names apart without regard to case) takes as the same name: left out, never in that skin's place";

const isModelName = (name) => /\.[mM]2$/.test(name);
const isSkinName = (name) => asciiLower(name).endsWith('.skin');
const isOutputBesideInputs = (name) => /\.(m2|skin)_lk$/.test(asciiLower(name));
const isTemporary = (name) => /.\.m2lk-[0-9a-f]{8}\.tmp$/.test(name);
// "NAME0000-00.anim" of the model NAME.m2, the digits any.
const animationTail = 12;
const isAnimationOf = (model, name) =>
  name.length === model.length - 3 + animationTail &&
  asciiLower(name.slice(0, model.length - 3)) === asciiLower(model.slice(0, -3)) &&
  /^[0-9]{4}-[0-9]{2}\.anim$/.test(asciiLower(name.slice(model.length - 3)));

/**
 * Plans the dropped entries. Returns the items in the order they are listed
 * and run: each model followed by its skins and its animation files, then
 * each other file, in the code-point order of their paths; `index` is the
 * entry's, `group` the item index of the model it goes with (its own for a
 * model or a file on its own), `orphan` marks a skin no model names; a case
 * variant has the role 'variant' and `of`, the item of the companion skin
 * its name differs from only in case. The same path given twice is one
 * input (the later entry wins). `leftAlone` counts the entries that are no
 * model or skin (outputs, temporary files and the files only the tree to
 * pack copies), case variants not among them; `skipped` those that are
 * never inputs at all.
 *
 * @param {Entry[]} entries
 * @param {(modelPath: string) => string[]} companionNames
 */
export function packPlan(entries, companionNames) {
  const byPath = new Map();
  entries.forEach((entry, index) => byPath.set(entry.path, index));
  const paths = sortedByCodePoint([...byPath.keys()]);
  // The files of each folder, in name order.
  const folders = new Map();
  for (const path of paths) {
    const cut = path.lastIndexOf('/') + 1;
    const folder = path.slice(0, cut);
    if (!folders.has(folder)) folders.set(folder, []);
    folders.get(folder).push(path.slice(cut));
  }
  const companionsOf = new Map(); // model path -> {skins, animations} (paths)
  const companion = new Set();
  const variantOf = new Map(); // a case variant's path -> its companion's
  for (const [folder, names] of folders) {
    const exact = new Set(names);
    // The skins by their names in ASCII lower case, each name's files in
    // name order, made once the folder has a model: a companion is the file
    // of its exact name, else the first of its name in another case; the
    // others of that name are its case variants.
    let byCase = null;
    for (const name of names) {
      if (!isModelName(name)) continue;
      if (!byCase) {
        byCase = new Map();
        for (const n of names) {
          if (isModelName(n) || !isSkinName(n)) continue;
          const key = asciiLower(n);
          if (!byCase.has(key)) byCase.set(key, []);
          byCase.get(key).push(n);
        }
      }
      const skins = [];
      for (const wanted of byCase.size ? companionNames(name) : []) {
        const same = byCase.get(asciiLower(wanted));
        if (!same) continue;
        const found = exact.has(wanted) ? wanted : same[0];
        skins.push(folder + found);
        companion.add(folder + found);
        for (const other of same) if (other !== found) variantOf.set(folder + other, folder + found);
      }
      companionsOf.set(folder + name, {skins, animations: []});
    }
    // Animation files by their model's base name, in ASCII lower case.
    const byBase = new Map();
    for (const name of names) {
      if (isModelName(name) || name.length <= animationTail || !asciiLower(name).endsWith('.anim')) continue;
      const base = asciiLower(name.slice(0, -animationTail));
      if (!byBase.has(base)) byBase.set(base, []);
      byBase.get(base).push(name);
    }
    if (!byBase.size) continue;
    for (const name of names) {
      if (!isModelName(name) || name.length < 3) continue;
      for (const anim of byBase.get(asciiLower(name.slice(0, -3))) ?? []) {
        if (companion.has(folder + anim) || !isAnimationOf(name, anim)) continue;
        companionsOf.get(folder + name).animations.push(folder + anim);
        companion.add(folder + anim);
      }
    }
  }

  const items = [];
  const itemOf = new Map(); // path -> item index
  const add = (path, role, group, orphan) => {
    itemOf.set(path, items.length);
    items.push({index: byPath.get(path), role, group: group ?? items.length, ...(orphan ? {orphan} : {})});
  };
  let leftAlone = 0;
  let skipped = 0;
  for (const path of paths) {
    const model = companionsOf.get(path);
    if (!model) continue;
    const group = items.length;
    add(path, 'model');
    for (const skin of model.skins) if (!itemOf.has(skin)) add(skin, 'skin', group);
    for (const anim of model.animations) add(anim, 'animation', group);
  }
  for (const path of paths) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    if (companionsOf.has(path)) continue;
    if (isOutputBesideInputs(name) || isTemporary(name)) {
      leftAlone += 1;
      skipped += 1;
    } else if (!companion.has(path) && variantOf.has(path)) {
      add(path, 'variant');
      items.at(-1).of = itemOf.get(variantOf.get(path));
    } else if (!companion.has(path)) {
      const orphan = isSkinName(name);
      if (!orphan) leftAlone += 1;
      add(path, orphan ? 'skin' : 'copy', undefined, orphan);
    } else if (!isSkinName(name)) {
      leftAlone += 1; // an animation file, which only the tree to pack holds
    }
  }
  // Each model's skins, by item, and whose they are: a skin two models name
  // is converted with either where the outputs are m2lk's, once.
  const skinsOf = new Map();
  for (const [path, {skins}] of companionsOf) skinsOf.set(itemOf.get(path), skins.map((s) => itemOf.get(s)));
  return {items, skinsOf, leftAlone, skipped};
}

// The folders whose names the client knows at the top of its data: the
// names' root is the folder above the first of them in a path.
const knownFolders = new Set([
  'creature', 'world', 'item', 'character', 'spells', 'textures', 'interface', 'sound', 'dbfilesclient', 'environments',
  'dungeons', 'particles',
]);

/**
 * The names' root of the dropped paths: the folder above the first folder,
 * in a path, whose name (in any ASCII case) is one the client knows, with a
 * "/" after it, or "" when that folder is at the top; taken from the first
 * path (in code-point order) that has one. `known` is false, and the root
 * "", when no path has one.
 *
 * @param {string[]} paths
 * @returns {{root: string, known: boolean}}
 */
export function namesRoot(paths) {
  // The first path in code-point order that has such a folder: only a path
  // before the one found so far is looked into.
  let first = null;
  let root = '';
  for (const path of paths) {
    if (first !== null && byCodePoint(path, first) >= 0) continue;
    const parts = path.split('/').slice(0, -1);
    const at = parts.findIndex((part) => knownFolders.has(asciiLower(part)));
    if (at < 0) continue;
    first = path;
    root = parts.slice(0, at).map((p) => p + '/').join('');
  }
  return first === null ? {root: '', known: false} : {root, known: true};
}

/** The name of `path` in the pack below `root`, or null when it lies outside. */
export const packName = (path, root) => (path.startsWith(root) && path.length > root.length ? path.slice(root.length) : null);

function asciiLower(s) {
  return /[A-Z]/.test(s) ? s.replace(/[A-Z]/g, (c) => c.toLowerCase()) : s;
}

// Paths sort by code point (as their UTF-8 bytes do), the same on every
// machine and in every locale: a surrogate (of a character past U+FFFF)
// sorts after every other UTF-16 unit.
const unit = (c) => (c >= 0xd800 && c <= 0xdfff ? c + 0x2000 : c >= 0xe000 ? c - 0x800 : c);
export function byCodePoint(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x !== y) return unit(x) - unit(y);
  }
  return a.length - b.length;
}

// `strings` sorted in place by code point. Without a surrogate among them,
// UTF-16 units sort as code points do, and the engine's own order (of
// units) is that order, at a fraction of the cost of a comparison function
// over thousands of paths.
export function sortedByCodePoint(strings) {
  return strings.some((s) => /[\uD800-\uDFFF]/.test(s)) ? strings.sort(byCodePoint) : strings.sort();
}

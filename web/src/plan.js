// Which of the dropped files are converted, and how, by m2lk-batch's rules:
//  - a name ending in ".m2", in any case, is a model; its companion skins are
//    the files named by m2lk's rule (the model's path less its last three
//    characters, then "00.skin" to "03.skin"), looked for among the dropped
//    files, which puts them in the model's own folder; where no file has a
//    companion's exact name, one whose name differs from it only in the case
//    of ASCII letters (TIGER00.SKIN for Tiger.M2), as the game's archives and
//    Windows take names;
//  - a name ending in "_lk" is an output and never an input;
//  - a skin that two models name (wolf.m2 and wolf.M2 in one folder) is
//    converted once;
//  - a ".skin", in any case, that no model names is converted on its own;
//  - anything else is left alone, and only counted.

/** @typedef {{path: string, size: number}} Entry */

const isOutput = (path) => path.endsWith('_lk');
const isModel = (path) => !isOutput(path) && path.toLowerCase().endsWith('.m2');
const isSkin = (path) => !isOutput(path) && path.toLowerCase().endsWith('.skin');

/**
 * Plans a conversion of the given entries (paths relative to what was
 * dropped, with "/" between folders). Returns the models in path order, each
 * with the indices of its companion skins among the entries in m2lk's order,
 * the skins no model names, and the count of entries left alone.
 *
 * @param {Entry[]} entries
 * @param {(modelPath: string) => string[]} companionNames
 */
export function plan(entries, companionNames) {
  const byPath = new Map();
  entries.forEach((entry, index) => {
    // The same file dropped twice (a folder and a file in it) is one input.
    if (!byPath.has(entry.path)) byPath.set(entry.path, index);
  });
  const paths = [...byPath.keys()].sort(byCodePoint);
  // Each path by its ASCII lower case, the first in path order winning.
  const byCase = new Map();
  for (const path of paths) if (!byCase.has(asciiLower(path))) byCase.set(asciiLower(path), path);
  const named = new Set();
  const models = [];
  for (const path of paths) {
    if (!isModel(path)) continue;
    const skins = [];
    for (const companion of companionNames(path)) {
      const name = byPath.has(companion) ? companion : byCase.get(asciiLower(companion));
      if (name === undefined || isModel(name)) continue;
      const index = byPath.get(name);
      skins.push(index);
      named.add(name);
    }
    models.push({index: byPath.get(path), skins});
  }
  const loneSkins = paths.filter((p) => isSkin(p) && !named.has(p)).map((p) => byPath.get(p));
  const taken = models.length + named.size + loneSkins.length;
  return {models, loneSkins, leftAlone: byPath.size - taken};
}

function asciiLower(s) {
  return s.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

// Paths sort by code point, the same on every machine and in every locale.
function byCodePoint(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// node convert.mjs MODEL.m2
//
// Converts a model and its companion skins the way the m2lk command does,
// with the m2lk package: MODEL.m2_lk beside the model, NAME.skin_lk beside
// each skin found. A failure is one line, "convert.mjs: PATH: reason", and
// the exit status is 1; a model already in the lk layout is said so, and is
// no failure.
import { readFileSync, writeFileSync } from 'node:fs';

import { M2lkError, companionNames, convertModel, convertSkin, convertsCompanionSkins, outputName } from 'm2lk';

const [model] = process.argv.slice(2);
if (model === undefined) {
  process.stderr.write('usage: node convert.mjs MODEL.m2\n');
  process.exit(2);
}

let ok = true;
const say = (path, reason) => process.stderr.write(`convert.mjs: ${path}: ${reason}\n`);

// Returns false when the file is missing (or unreadable, which is said).
function convert(path, conversion, missingIsFailure) {
  let bytes;
  try {
    bytes = readFileSync(path);
  } catch (e) {
    if (e.code !== 'ENOENT' || missingIsFailure) {
      say(path, `cannot open: ${e.code === 'ENOENT' ? 'no such file' : e.message}`);
      ok = false;
    }
    return undefined;
  }
  try {
    writeFileSync(outputName(path), conversion(bytes));
  } catch (e) {
    if (!(e instanceof M2lkError)) throw e;
    // An lk model is passed over with its reason; an empty skin, without a word.
    const emptySkin = e.passedOver && e.layout === undefined;
    if (!emptySkin) say(path, e.reason);
    if (!e.passedOver) ok = false;
    return e;
  }
  return undefined;
}

const refusal = convert(model, convertModel, true);
if (refusal?.layout === undefined || convertsCompanionSkins(refusal.layout))
  for (const skin of companionNames(model)) convert(skin, convertSkin, false);
process.exit(ok ? 0 : 1);

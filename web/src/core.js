// The conversion itself comes from the m2lk package (the library built to
// WebAssembly); this file only names what the worker takes from it.
import * as m2lk from 'm2lk';

export const {conversionRuns, convertModel, convertInPlace, convertRecords, convertedSize, headSize, companionNames, outputName, version} = m2lk;

/**
 * What a refused model means for the page: whether it is passed over rather
 * than refused (a model already in the lk layout), and whether its companion
 * skins are still converted (not for an lk model, nor for one of an older
 * layout, whose skins are not cata skins either), and whether it is lk.
 */
export function modelOutcome(error, bytes, path) {
  const layout = error?.layout ?? m2lk.modelLayout(bytes.subarray(0, 8));
  const passedOver = Boolean(error?.passedOver);
  const convertSkins = m2lk.convertsCompanionSkins(layout);
  const skinsReason = layout === 'lk'
    ? `its model ${path} is already in the lk layout, so its skins are left as they are`
    : `its model ${path} is of an older layout than lk, so its skins are left as they are`;
  return {passedOver, convertSkins, skinsReason, lk: layout === 'lk'};
}

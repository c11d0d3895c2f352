// What is done with each file of a folder: a model is converted (or, under
// --into, copied when it is already lk) with its companion skins; under
// --into every other file is copied; nothing else is touched.
#pragma once

#include "batch/walk.h"

#include <m2lk/m2lk.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m2lk::batch {

constexpr int kNoFile = -1;

// The files of one folder given roles: for each model (by its index in the
// folder's files), the indices of its companion skins that exist, kNoFile
// for one that does not, and (when asked for) of its animation files; for
// each file whether it belongs to a model, as a skin or an animation; and
// for each file whose name differs only in ASCII case from a companion skin
// that a model has (another copy beside it: `W00.SKIN` beside `w00.skin`),
// that companion's index. Such a file is no model's skin, and cannot go
// into an archive beside it, which tells names apart without regard to case.
struct folderRoles {
  std::vector<std::array<int, 4>> skinsOf;            // one per file; only models' are filled
  std::vector<std::vector<std::size_t>> animationsOf; // likewise, with `animations`
  std::vector<bool> companion;
  std::vector<int> caseVariantOf; // one per file; kNoFile for most
};

// `files` are in name order, as the walk reports them.
void assignRoles(const std::vector<entry>& files, folderRoles& roles, bool animations = false);

// Whether a file's name is a skin's (it ends in ".skin", in any case).
bool isSkinName(std::string_view name);

// What becomes of a model in a tree to pack: converted, copied as it is
// (already lk), passed over (lk, with --converted-only) or refused with its
// skins (any other layout, or damaged).
enum class fate { unknown, convert, copy, passOver, refuse };

// A model's plan, told from its head, which is read for it once: its fate
// in a tree to pack, and its layout, by which beside the inputs its skins
// are converted or left. `why` says why it is not converted (for a fate but
// convert, and any layout but cata). An unreadable model is planned as a
// cata one, left to its conversion, which says why it fails.
struct modelPlan {
  fate what = fate::unknown;
  modelLayout layout = modelLayout::cata;
  std::string why;
};
modelPlan planModel(const std::string& model, std::uint64_t size, bool convertedOnly);

} // namespace m2lk::batch

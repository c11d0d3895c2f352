// An incremental patch entry for the hand-built archives, as a client's
// update holds one: its header, then the patch stored as it is.
#pragma once

#include "hand_archive.h"
#include "ptch_builder.h"

#include <string>
#include <utility>

namespace m2lk::fixture {

// The entry of `name` whose content is `patch` (PTCH data) applied to the
// copy below it; its file size is the patch's.
inline handFile storedPatchFile(std::string name, const bytes& patch) {
  bytes stored = patchEntryHeader(patch);
  stored.insert(stored.end(), patch.begin(), patch.end());
  return {std::move(name), std::move(stored), mpq::kFileExists | mpq::kFilePatch,
          static_cast<std::int64_t>(patch.size())};
}

} // namespace m2lk::fixture

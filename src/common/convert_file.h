#pragma once

#include "common/outcome.h"
#include "common/plan.h"

#include <string>

namespace m2lk {

// Converts the file at `path` to its output path by the rules of `kind`:
// opens it, reads the head, plans the conversion from it, then writes a
// temporary output in which the kernel copies the unchanged bytes and only
// the planned records pass through memory, in bounded batches, and renames
// it into place. Nothing is written unless the plan accepts the input, no
// temporary file outlives a failure, and the input is only ever opened for
// reading.
outcome convertFile(const std::string& path, const fileKind& kind);

// The same, to the output path `output` instead (its temporary file is
// written beside `output`).
outcome convertFile(const std::string& path, const std::string& output, const fileKind& kind);

// Copies the file at `path` as it is to `output`, the way outputs are
// written: the kernel copies the bytes into a temporary file beside
// `output`, which gets the input's permission bits and is renamed into
// place when whole.
outcome copyFileTo(const std::string& path, const std::string& output);

} // namespace m2lk

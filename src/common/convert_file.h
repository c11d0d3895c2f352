#pragma once

#include "common/outcome.h"
#include "common/plan.h"

#include "common/file_io.h"

#include <array>
#include <cstdint>
#include <string>

namespace m2lk {

// The most bytes of a head that a file kind's plan reads.
constexpr std::size_t kMaxHead = 512;

// An input opened for its conversion: its head read and its output planned.
struct plannedInput {
  inputFile in;
  std::array<std::uint8_t, kMaxHead> head{};
  std::size_t headSize = 0;
  conversionPlan plan;
};

// The first half of convertFile: opens `path`, reads its head and plans its
// conversion by the rules of `kind`. A result of kind `converted` means the
// plan accepts the input and `p.in` is open (close it with closeInput);
// otherwise the input is closed and the outcome says why it is not
// converted, as convertFile would.
outcome openPlanned(const std::string& path, const fileKind& kind, plannedInput& p);

// The second half: writes the planned output into `out` from offset `base`
// (0 for an output of its own, a file's place in an archive). False sets
// `failed`, whose path is the input's for a read and the output's for a write.
bool writePlanned(const plannedInput& p, const std::string& path, outputFile& out,
                  std::uint64_t base, outcome& failed);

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

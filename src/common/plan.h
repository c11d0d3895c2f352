// A conversion plan: what the output file is, worked out from the input's
// head and size alone, before any other byte of the input is trusted.
//
// Every output is the input's bytes with a few runs of records rewritten,
// either in place (same offset, same record size) or appended after the
// input's last byte. Everything outside the runs is the input's own bytes at
// the same offset, so the file layer can have the kernel copy it and bring
// only the runs into memory, a bounded batch at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace m2lk {

// Converts `count` consecutive records from `in` to `out`. `in` and `out`
// are either the same buffer (a rule whose records keep their size) or do
// not overlap. `inputSize` is the size of the whole input file, which a rule
// may store (the model header points at the appended cameras).
using recordRule = void (*)(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                            std::uint64_t inputSize);

struct recordRun {
  std::uint64_t inputOffset = 0;
  std::uint64_t count = 0;
  std::uint32_t inSize = 0;  // bytes of one record in the input
  std::uint32_t outSize = 0; // bytes of one record in the output
  std::uint64_t outputOffset = 0;
  recordRule rule = nullptr;
};

// A model has two runs (cameras, header), a skin two (submeshes, texture units).
constexpr std::size_t kMaxRuns = 2;

struct conversionPlan {
  std::string error; // empty when the input can be converted
  // With an error: the input is left as it is by design, not for a fault (a
  // model already in the lk layout), and the error says so.
  bool passedOver = false;
  // For a model: whether its companion skins are cata skins, to be converted.
  bool convertSkins = true;
  std::uint64_t inputSize = 0;
  std::uint64_t outputSize = 0;
  // In the order in which they must be applied to a buffer that holds the
  // input and is converted in place: a run never reads bytes that an earlier
  // run wrote. Runs with no records are left out.
  std::array<recordRun, kMaxRuns> runs{};
  std::size_t runCount = 0;
};

// Adds a run of `count` records to the plan; a run with no records is not added.
void addRun(conversionPlan& plan, const recordRun& run);

// The rules for one file kind, so that reading, checking, converting and
// writing are done by the same code for models and skins.
struct fileKind {
  std::size_t headSize; // bytes the plan needs from the start of the file
  bool skipMissingOrEmpty;
  // Plans an input of fileSize bytes whose first min(fileSize, headSize)
  // bytes are `head`.
  conversionPlan (*plan)(std::span<const std::uint8_t> head, std::uint64_t fileSize);
};

// Applies a plan in memory: `buf` holds the input in its first
// plan.inputSize bytes and is plan.outputSize long; on return it holds the
// output.
void applyPlan(const conversionPlan& plan, std::span<std::uint8_t> buf);

} // namespace m2lk

#include "common/convert_file.h"

#include "common/file_io.h"

#include <m2lk/m2lk.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>

namespace m2lk {

namespace {
// Records are read, converted and written this many bytes at a time, so no
// buffer grows with the file.
constexpr std::size_t kBatchBytes = std::size_t{512} << 10;

outcome failure(const std::string& path, std::string reason) {
  return {outcomeKind::failed, path, std::move(reason)};
}

// The failure of an input that did not open.
outcome notOpened(const std::string& path, openResult opened, const std::string& reason) {
  if (opened == openResult::missing && reason.empty())
    return failure(path, "cannot open: no such file");
  return failure(path, reason);
}

std::string noMemory(std::size_t bytes) {
  return "not enough memory to convert it (" + std::to_string(bytes) + " bytes needed)";
}

// Writes the planned output into `out` from `base`: the input's bytes,
// copied by the kernel, with each run of records read from the input,
// converted and written in batches. All reads come from the input, which is
// never written, so the runs may be done in any order; they are done in
// output order, which keeps the writes sequential. Records within `head`,
// the input's first bytes already read (a model's header), are taken from it.
bool writePlannedAt(const inputFile& in, const std::string& inPath,
                    std::span<const std::uint8_t> head, outputFile& out, std::uint64_t base,
                    const conversionPlan& plan, outcome& failed) {
  copyState copy;
  std::unique_ptr<std::uint8_t[]> inBuf, outBuf;
  std::string reason;

  auto copyTo = [&](std::uint64_t from, std::uint64_t to) {
    switch (copyRange(in, out, from, to - from, base + from, copy, reason)) {
    case copyResult::copied:
      return true;
    case copyResult::readFailed:
    case copyResult::noMemory:
      failed = failure(inPath, reason);
      return false;
    case copyResult::writeFailed:
      break;
    }
    failed = failure(out.path, reason);
    return false;
  };

  auto readInput = [&](std::uint64_t offset, std::uint8_t* dst, std::size_t size) {
    if (offset + size <= head.size()) {
      std::memcpy(dst, head.data() + offset, size);
      return true;
    }
    return readAt(in, offset, dst, size, reason);
  };

  auto convertRun = [&](const recordRun& r) {
    std::uint64_t batch = std::max<std::uint64_t>(1, kBatchBytes / std::max(r.inSize, r.outSize));
    auto records = static_cast<std::size_t>(std::min(batch, r.count));
    // Records that keep their size are converted where they were read.
    bool inPlace = r.outSize == r.inSize;
    inBuf.reset(new (std::nothrow) std::uint8_t[records * r.inSize]);
    if (!inPlace) outBuf.reset(new (std::nothrow) std::uint8_t[records * r.outSize]);
    std::uint8_t* dst = inPlace ? inBuf.get() : outBuf.get();
    if (!inBuf || !dst) {
      failed = failure(inPath, noMemory(records * r.inSize + (inPlace ? 0 : records * r.outSize)));
      return false;
    }
    for (std::uint64_t done = 0; done < r.count; done += records) {
      records = static_cast<std::size_t>(std::min<std::uint64_t>(records, r.count - done));
      if (!readInput(r.inputOffset + done * r.inSize, inBuf.get(), records * r.inSize)) {
        failed = failure(inPath, reason);
        return false;
      }
      r.rule(inBuf.get(), dst, records, plan.inputSize);
      if (!writeAt(out, base + r.outputOffset + done * r.outSize, dst, records * r.outSize,
                   reason)) {
        failed = failure(out.path, reason);
        return false;
      }
    }
    return true;
  };

  // Runs rewritten in place lie within the input and keep their offset; the
  // bytes between them are the input's. The others follow the input's end.
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < plan.runCount; ++i) {
    const recordRun& r = plan.runs[i];
    if (r.outputOffset >= plan.inputSize) continue;
    assert(r.inputOffset == r.outputOffset && r.inSize == r.outSize && r.outputOffset >= cursor);
    if (!copyTo(cursor, r.outputOffset) || !convertRun(r)) return false;
    cursor = r.outputOffset + r.count * r.outSize;
  }
  if (!copyTo(cursor, plan.inputSize)) return false;
  std::uint64_t end = plan.inputSize;
  for (std::size_t i = 0; i < plan.runCount; ++i) {
    const recordRun& r = plan.runs[i];
    if (r.outputOffset < plan.inputSize) continue;
    assert(r.outputOffset == end); // appended runs follow one another
    if (!convertRun(r)) return false;
    end += r.count * r.outSize;
  }
  assert(end == plan.outputSize);
  return true;
}
} // namespace

outcome convertFile(const std::string& path, const fileKind& kind) {
  return convertFile(path, outputPath(path), kind);
}

outcome openPlanned(const std::string& path, const fileKind& kind, plannedInput& p) {
  assert(kind.headSize <= kMaxHead);
  inputFile& in = p.in;
  std::string reason;
  openResult opened = openInput(path, in, reason);
  if (opened == openResult::missing && kind.skipMissingOrEmpty)
    return {outcomeKind::passedOver, path, {}};
  if (opened != openResult::opened) return notOpened(path, opened, reason);
  if (in.size == 0 && kind.skipMissingOrEmpty) {
    closeInput(in);
    return {outcomeKind::passedOver, path, {}};
  }

  // The head is all the plan needs, so a file that fails its checks
  // (however large it claims to be) is refused before anything else is read
  // or allocated.
  p.headSize = static_cast<std::size_t>(std::min<std::uint64_t>(in.size, kind.headSize));
  if (!readAt(in, 0, p.head.data(), p.headSize, reason)) {
    closeInput(in);
    return failure(path, reason);
  }
  p.plan = kind.plan({p.head.data(), p.headSize}, in.size);
  if (!p.plan.error.empty()) {
    closeInput(in);
    outcome o = failure(path, p.plan.error);
    if (p.plan.passedOver) o.kind = outcomeKind::passedOver;
    o.convertSkins = p.plan.convertSkins;
    return o;
  }
  return {outcomeKind::converted, path, {}, p.plan.outputSize};
}

bool writePlanned(const plannedInput& p, const std::string& path, outputFile& out,
                  std::uint64_t base, outcome& failed) {
  return writePlannedAt(p.in, path, {p.head.data(), p.headSize}, out, base, p.plan, failed);
}

outcome convertFile(const std::string& path, const std::string& output, const fileKind& kind) {
  plannedInput p;
  outcome planned = openPlanned(path, kind, p);
  if (planned.kind != outcomeKind::converted) return planned;

  outputFile out;
  std::string reason;
  if (!createOutput(output, out, reason)) {
    closeInput(p.in);
    return failure(out.path, reason);
  }
  outcome failed;
  bool written = writePlanned(p, path, out, 0, failed);
  closeInput(p.in);
  if (!written) {
    discardOutput(out);
    return failed;
  }
  if (!commitOutput(out, reason)) return failure(out.path, reason);
  return {outcomeKind::converted, out.path, {}, p.plan.outputSize};
}

outcome copyFileTo(const std::string& path, const std::string& output) {
  inputFile in;
  std::string reason;
  openResult opened = openInput(path, in, reason);
  if (opened != openResult::opened) return notOpened(path, opened, reason);
  outputFile out;
  if (!createOutput(output, out, reason)) {
    closeInput(in);
    return failure(out.path, reason);
  }
  setPermissions(out, in.mode);
  copyState copy;
  copyResult copied = copyRange(in, out, 0, in.size, copy, reason);
  closeInput(in);
  if (copied != copyResult::copied) {
    discardOutput(out);
    return failure(copied == copyResult::writeFailed ? out.path : path, reason);
  }
  if (!commitOutput(out, reason)) return failure(out.path, reason);
  return {outcomeKind::converted, out.path, {}, in.size};
}

} // namespace m2lk

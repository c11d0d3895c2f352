#include "common/convert_file.h"

#include "common/file_io.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace m2lk {

namespace {
constexpr std::size_t kMaxHead = 512;

outcome failure(const std::string& path, std::string reason) {
  return {outcomeKind::failed, path, std::move(reason)};
}
} // namespace

outcome convertFile(const std::string& path, const fileKind& kind) {
  assert(kind.headSize <= kMaxHead);
  inputFile in;
  std::string reason;
  switch (openInput(path, in, reason)) {
  case openResult::missing:
    if (kind.skipMissingOrEmpty) return {outcomeKind::passedOver, path, {}};
    return failure(path, "cannot open: no such file");
  case openResult::failed:
    return failure(path, reason);
  case openResult::opened:
    break;
  }
  if (in.size == 0 && kind.skipMissingOrEmpty) {
    closeInput(in);
    return {outcomeKind::passedOver, path, {}};
  }

  // The head is all the checks need, so a file that fails them (however
  // large it claims to be) is refused before anything else is read or
  // allocated.
  std::uint8_t head[kMaxHead];
  auto headSize = static_cast<std::size_t>(std::min<std::uint64_t>(in.size, kind.headSize));
  if (!readExactly(in, head, headSize, reason)) {
    closeInput(in);
    return failure(path, reason);
  }
  conversionPlan plan = kind.plan({head, headSize}, in.size);
  if (!plan.error.empty()) {
    closeInput(in);
    return failure(path, plan.error);
  }

  byteBuffer buf = allocateBytes(static_cast<std::size_t>(plan.outputSize));
  if (!buf.data) {
    closeInput(in);
    return failure(path, "not enough memory to convert it (" + std::to_string(plan.outputSize) +
                             " bytes needed)");
  }
  std::memcpy(buf.data.get(), head, headSize);
  bool read = readExactly(in, buf.data.get() + headSize,
                          static_cast<std::size_t>(in.size) - headSize, reason);
  closeInput(in);
  if (!read) return failure(path, reason);

  std::span<std::uint8_t> bytes(buf.data.get(), buf.size);
  kind.convert(bytes, in.size);

  std::string out = outputPath(path);
  reason = writeFileAtomic(out, bytes);
  if (!reason.empty()) return failure(out, reason);
  return {outcomeKind::converted, out, {}};
}

} // namespace m2lk

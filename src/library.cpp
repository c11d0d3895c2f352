// The library's in-memory interface: the conversion core alone, with no file
// layer, so that it also builds where there are no files (WebAssembly).
#include <m2lk/m2lk.h>

#include "model/model.h"
#include "skin/skin.h"

#include <algorithm>

namespace m2lk {

namespace {
const fileKind& kindOf(fileType type) { return type == fileType::model ? modelFile : skinFile; }

// The kind's plan sees at most headSize bytes of the content, with the full length passed beside
// them. The minimum keeps first() within a file shorter than the head.
conversionPlan planOf(fileType type, std::span<const std::uint8_t> bytes) {
  const fileKind& kind = kindOf(type);
  return kind.plan(bytes.first(std::min(bytes.size(), kind.headSize)), bytes.size());
}
} // namespace

const char* version() { return M2LK_VERSION_TEXT; }

modelLayout layoutOf(std::span<const std::uint8_t> head) { return readModelLayout(head); }

// Two layouts are excluded by name, so any other value, a newly added one included, counts as
// having skins to convert.
bool convertsCompanionSkins(modelLayout layout) {
  return layout != modelLayout::lk && layout != modelLayout::older;
}

std::size_t headSize(fileType type) { return kindOf(type).headSize; }

sizeResult convertedSize(fileType type, std::span<const std::uint8_t> head,
                         std::uint64_t fileSize) {
  const fileKind& kind = kindOf(type);
  // The plan reads only what a head of this file holds.
  head = head.first(
      static_cast<std::size_t>(std::min<std::uint64_t>({head.size(), kind.headSize, fileSize})));
  conversionPlan plan = kind.plan(head, fileSize);
  // A refused plan gives size 0 with its reason, so a caller must test the reason and not the
  // size.
  return {plan.error.empty() ? plan.outputSize : 0, plan.error};
}

namespace {
conversion convertBytes(fileType type, std::span<const std::uint8_t> in) {
  conversionPlan plan = planOf(type, in);
  if (!plan.error.empty()) return {{}, plan.error};
  conversion c;
  // Reserving the final size first lets the copy and the growth share one allocation where the
  // output is no shorter than the input.
  c.bytes.reserve(static_cast<std::size_t>(plan.outputSize));
  c.bytes.assign(in.begin(), in.end());
  c.bytes.resize(static_cast<std::size_t>(plan.outputSize));
  applyPlan(plan, c.bytes);
  return c;
}
} // namespace

conversion convertModel(std::span<const std::uint8_t> model) {
  return convertBytes(fileType::model, model);
}

conversion convertSkin(std::span<const std::uint8_t> skin) {
  return convertBytes(fileType::skin, skin);
}

// The input is the buffer's first inputSize bytes, and the rest is room to grow. Every check comes
// before applyPlan, so a refusal leaves the buffer as it was: 1000 bytes that would become 1200 in
// a buffer of 1100 are refused untouched. An empty string means success.
std::string convertInPlace(fileType type, std::span<std::uint8_t> buffer, std::uint64_t inputSize) {
  if (inputSize > buffer.size())
    return "the input of " + std::to_string(inputSize) + " bytes does not fit the buffer's " +
           std::to_string(buffer.size());
  conversionPlan plan = planOf(type, buffer.first(static_cast<std::size_t>(inputSize)));
  if (!plan.error.empty()) return plan.error;
  if (plan.outputSize > buffer.size())
    return "the buffer holds " + std::to_string(buffer.size()) + " bytes, and the converted file " +
           std::to_string(plan.outputSize);
  applyPlan(plan, buffer.first(static_cast<std::size_t>(plan.outputSize)));
  return {};
}

std::string outputPath(const std::string& inputPath) { return inputPath + "_lk"; }

std::array<std::string, 4> companionNames(const std::string& modelPath) {
  // Exactly three bytes go, whatever they are; a shorter path is kept whole.
  std::string base = modelPath.size() < 3 ? modelPath : modelPath.substr(0, modelPath.size() - 3);
  // wolf.m2 loses its .m2 and gives wolf00.skin to wolf03.skin; the path ab is kept and gives
  // ab00.skin.
  return {base + "00.skin", base + "01.skin", base + "02.skin", base + "03.skin"};
}

} // namespace m2lk

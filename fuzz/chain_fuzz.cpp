// Any bytes as a client's chain: split into a few archives (or archives and
// a model), ordered as a Data folder of those names, opened over memory,
// every name's recipe read (its patches applied), and what each file read
// and the model name looked up in the chain. Every read lies within its
// file; the names are sorted and told apart as the chain promises, each
// taken by itself as a path; what a model needs is named as the chain
// spells it.
//
// The input: a control byte (bits 0-1: parts less one; bit 2: the last
// part is a model; bit 3: early updates with prefixed names; bit 4: reads
// joined as a browser's are), then a 32-bit length for each part but the
// last (taken modulo what is left), then the parts.
#include "mpq/chain.h"

#include "common/le.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace m2lk;
using namespace m2lk::mpq;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "the chain is wrong: %s\n", why.c_str());
  std::abort();
}

bool lowerLess(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

// At most this many names are read, so that one input stays quick.
constexpr std::size_t kMostReads = 64;

void checkNeeds(const clientChain* chain, std::string_view model,
                std::span<const std::uint8_t> bytes) {
  modelNeeds needs;
  if (!needsOf(bytes, needs).empty()) return;
  if (needs.animations.size() > bytes.size() / 64) fail("more animations than sequences fit");
  for (const std::string& t : needs.textures)
    if (t.empty() || t.back() == '\0') fail("a texture name empty or ending in a NUL");
  if (!chain) return;
  neededFiles files = filesNeeded(*chain, model, needs);
  for (const auto* list : {&files.skins, &files.animations, &files.textures})
    for (const std::string& name : *list)
      if (!std::binary_search(chain->names.begin(), chain->names.end(), name, lowerLess))
        fail("a needed file not among the chain's names: " + name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t control = data[0];
  std::size_t parts = (control & 3u) + 1;
  bool withModel = control & 4u, early = control & 8u;
  const readPolicy& policy = control & 16u ? kSliceReads : kCallReads;
  std::size_t at = 1;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i + 1 < parts; ++i) {
    if (size - at < 4) return 0;
    lengths.push_back(loadLe<std::uint32_t>(data + at));
    at += 4;
  }
  std::vector<std::span<const std::uint8_t>> pieces;
  for (std::size_t i = 0; i < parts; ++i) {
    std::size_t left = size - at;
    std::size_t n = i + 1 < parts ? lengths[i] % (left + 1) : left;
    pieces.push_back({data + at, n});
    at += n;
  }
  std::span<const std::uint8_t> model;
  if (withModel) {
    model = pieces.back();
    pieces.pop_back();
  }

  const char* const kLater[] = {"world.MPQ", "art.MPQ", "wow-update-base-15211.MPQ",
                                "enUS/wow-update-enUS-15211.MPQ"};
  const char* const kEarly[] = {"world.MPQ", "enUS/locale-enUS.MPQ", "wow-update-13164.MPQ",
                                "wow-update-13205.MPQ"};
  std::vector<std::string> given;
  for (std::size_t i = 0; i < pieces.size(); ++i) given.push_back((early ? kEarly : kLater)[i]);

  // The locale asked for where a folder of it is given (so that its
  // updates count without its own archive).
  bool localeFolder = std::any_of(given.begin(), given.end(),
                                  [](const std::string& g) { return g.rfind("enUS/", 0) == 0; });
  clientChain chain;
  std::string chosen;
  if (pieces.empty() ||
      !orderChain(given, localeFolder ? "enUS" : "", chain.files, chain.archives, chosen).empty()) {
    checkNeeds(nullptr, {}, model);
    return 0;
  }
  std::vector<std::span<const std::uint8_t>> bytesOf;
  std::vector<std::uint64_t> sizes;
  for (const std::string& f : chain.files) {
    auto it = std::find(given.begin(), given.end(), f);
    if (it == given.end()) fail("a chain file never given: " + f);
    bytesOf.push_back(pieces[static_cast<std::size_t>(it - given.begin())]);
    sizes.push_back(bytesOf.back().size());
  }
  chainRead read = [&](std::size_t file, std::uint64_t offset, std::span<std::uint8_t> into) {
    if (file >= bytesOf.size()) fail("a read of file " + std::to_string(file));
    std::span<const std::uint8_t> b = bytesOf[file];
    if (offset > b.size() || into.size() > b.size() - offset)
      fail("a read of " + std::to_string(into.size()) + " bytes at " + std::to_string(offset) +
           " in a file of " + std::to_string(b.size()));
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return std::string();
  };

  chainOpener opener;
  startChain(opener, chain, sizes, policy);
  std::string reason = openChain(opener, read);
  if (!reason.empty()) {
    checkNeeds(nullptr, {}, model);
    return 0;
  }
  const clientChain& opened = opener.chain;
  const nameList& names = opened.names;
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!lowerLess(names[i - 1], names[i]))
      fail("names out of order or told apart by case alone: " + std::string(names[i - 1]) + ", " +
           std::string(names[i]));

  std::size_t reads = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    // A name of parts that a path can spell (none empty, no '/') takes itself.
    bool spelled = !name.empty() && name.front() != '\\' && name.back() != '\\' &&
                   name.find("\\\\") == std::string::npos && name.find('/') == std::string::npos;
    if (spelled) {
      if (!takesName(name, name)) fail("a name that does not take itself: " + name);
      std::vector<std::size_t> taken = namesTaken(opened, name);
      if (std::find(taken.begin(), taken.end(), i) == taken.end())
        fail("a name whose path does not take it: " + name);
    }
    if (reads == kMostReads) continue;
    fileRecipe recipe = recipeFor(opened, name);
    if (!recipe.found) continue;
    ++reads;
    fileReader reader;
    startFile(reader, opened, recipe, policy);
    if (!readFile(reader, read).empty()) continue;
    checkNeeds(&opened, name, reader.content);
  }
  checkNeeds(&opened, "creature\\fuzz\\fuzz.m2", model);
  return 0;
}

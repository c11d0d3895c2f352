#include "batch/roles.h"

#include "batch/files.h"
#include "common/companion_rule.h"

#include <m2lk/m2lk.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace m2lk::batch {

namespace {
std::string lowered(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = asciiLower(c);
  return s;
}
} // namespace

void assignRoles(const std::vector<entry>& files, folderRoles& roles) {
  roles.skinsOf.assign(files.size(), {kNoFile, kNoFile, kNoFile, kNoFile});
  roles.companion.assign(files.size(), false);
  // Names in their ASCII lower case, built once a folder has a model whose
  // skin is not found by its exact name; the first file by name wins.
  std::unordered_map<std::string, int> byCase;
  bool byCaseBuilt = false;
  auto exact = [&](const std::string& name) {
    auto it = std::lower_bound(files.begin(), files.end(), name,
                               [](const entry& e, const std::string& n) { return e.name < n; });
    return it != files.end() && it->name == name ? static_cast<int>(it - files.begin()) : kNoFile;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].kind != entryKind::model) continue;
    std::array<std::string, 4> names = companionNames(files[i].name);
    for (std::size_t k = 0; k < names.size(); ++k) {
      int at = exact(names[k]);
      if (at == kNoFile) {
        if (!byCaseBuilt) {
          for (std::size_t j = 0; j < files.size(); ++j)
            byCase.emplace(lowered(files[j].name), static_cast<int>(j));
          byCaseBuilt = true;
        }
        auto it = byCase.find(lowered(names[k]));
        if (it != byCase.end()) at = it->second;
      }
      if (at == kNoFile || files[static_cast<std::size_t>(at)].kind == entryKind::model) continue;
      roles.skinsOf[i][k] = at;
      roles.companion[static_cast<std::size_t>(at)] = true;
    }
  }
}

std::vector<std::size_t> animationsOf(const std::vector<entry>& files, const std::string& model) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].kind == entryKind::file && isAnimationOf(model, files[i].name)) found.push_back(i);
  return found;
}

fate fateOf(const std::string& model, std::uint64_t size, bool convertedOnly, std::string& why) {
  std::uint8_t head[512];
  std::size_t want = std::min<std::size_t>(headSize(fileType::model), sizeof head);
  long long got = readHead(model, head, want);
  if (got < 0) return fate::convert;
  std::span<const std::uint8_t> bytes(head, static_cast<std::size_t>(got));
  sizeResult planned = convertedSize(fileType::model, bytes, size);
  if (planned.reason.empty()) return fate::convert;
  why = planned.reason;
  if (layoutOf(bytes) != modelLayout::lk) return fate::refuse;
  return convertedOnly ? fate::passOver : fate::copy;
}

} // namespace m2lk::batch

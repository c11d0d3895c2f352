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

void assignRoles(const std::vector<entry>& files, folderRoles& roles, bool animations) {
  roles.skinsOf.assign(files.size(), {kNoFile, kNoFile, kNoFile, kNoFile});
  roles.animationsOf.assign(files.size(), {});
  roles.companion.assign(files.size(), false);
  roles.caseVariantOf.assign(files.size(), kNoFile);
  // The skins by their names in ASCII lower case, each name's files in name
  // order, built once a folder has a model: a companion is the file of its
  // exact name, else the first of its name in another case; the others of
  // that name are its case variants. Only a skin's name can be a companion's.
  std::unordered_map<std::string, std::vector<int>> byCase;
  bool byCaseBuilt = false;
  auto exact = [&](const std::string& name) {
    auto it = std::lower_bound(files.begin(), files.end(), name,
                               [](const entry& e, const std::string& n) { return e.name < n; });
    return it != files.end() && it->name == name ? static_cast<int>(it - files.begin()) : kNoFile;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].kind != entryKind::model) continue;
    if (!byCaseBuilt) {
      for (std::size_t j = 0; j < files.size(); ++j)
        if (files[j].kind != entryKind::model && isSkinName(files[j].name))
          byCase[lowered(files[j].name)].push_back(static_cast<int>(j));
      byCaseBuilt = true;
    }
    if (byCase.empty()) continue;
    std::array<std::string, 4> names = companionNames(files[i].name);
    for (std::size_t k = 0; k < names.size(); ++k) {
      auto it = byCase.find(lowered(names[k]));
      if (it == byCase.end()) continue;
      int at = exact(names[k]);
      if (at == kNoFile || files[static_cast<std::size_t>(at)].kind == entryKind::model)
        at = it->second.front();
      roles.skinsOf[i][k] = at;
      roles.companion[static_cast<std::size_t>(at)] = true;
      for (int other : it->second)
        if (other != at) roles.caseVariantOf[static_cast<std::size_t>(other)] = at;
    }
  }
  if (!animations) return;
  // Animation files by their model's base name (less "####-##.anim"), in
  // ASCII lower case, so that a folder of many models is read once.
  constexpr std::size_t kAnimationTail = 12; // "0000-00.anim"
  std::unordered_map<std::string, std::vector<std::size_t>> byBase;
  for (std::size_t j = 0; j < files.size(); ++j) {
    const std::string& name = files[j].name;
    if (files[j].kind != entryKind::file || name.size() <= kAnimationTail ||
        !endsWithIgnoringAsciiCase(name, ".anim"))
      continue;
    byBase[lowered(std::string_view(name).substr(0, name.size() - kAnimationTail))].push_back(j);
  }
  if (byBase.empty()) return;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& model = files[i].name;
    if (files[i].kind != entryKind::model || model.size() < 3) continue;
    auto it = byBase.find(lowered(std::string_view(model).substr(0, model.size() - 3)));
    if (it == byBase.end()) continue;
    for (std::size_t j : it->second) {
      if (roles.companion[j] || !isAnimationOf(model, files[j].name)) continue;
      roles.animationsOf[i].push_back(j);
      roles.companion[j] = true;
    }
  }
}

bool isSkinName(std::string_view name) { return endsWithIgnoringAsciiCase(name, ".skin"); }

modelPlan planModel(const std::string& model, std::uint64_t size, bool convertedOnly) {
  modelPlan plan;
  plan.what = fate::convert;
  std::uint8_t head[512];
  std::size_t want = std::min<std::size_t>(headSize(fileType::model), sizeof head);
  long long got = readHead(model, head, want);
  if (got < 0) return plan;
  // Only the bytes really read are judged, since a short file may give fewer than `want`.
  std::span<const std::uint8_t> bytes(head, static_cast<std::size_t>(got));
  plan.layout = layoutOf(bytes);
  sizeResult planned = convertedSize(fileType::model, bytes, size);
  // No reason against it means the model can be converted, the fate set at the start.
  if (planned.reason.empty()) return plan;
  plan.why = planned.reason;
  // `convertedOnly` matters for the lk layout alone; a cata model that gets here has a reason
  // against it and is refused.
  plan.what = plan.layout != modelLayout::lk ? fate::refuse
              : convertedOnly                ? fate::passOver
                                             : fate::copy;
  return plan;
}

} // namespace m2lk::batch

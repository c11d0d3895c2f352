#include "driver.h"

#include "common/outcome.h"
#include "model/model.h"
#include "skin/skin.h"

namespace m2lk {

namespace {
// Reports a failure; returns whether the conversion went well.
bool report(const outcome& o, std::FILE* err) {
  if (o.kind != outcomeKind::failed) return true;
  std::fprintf(err, "m2lk: %s: %s\n", o.path.empty() ? "(empty path)" : o.path.c_str(),
               o.reason.c_str());
  return false;
}
} // namespace

std::string baseName(const std::string& modelPath) {
  if (modelPath.size() < 3) return modelPath;
  return modelPath.substr(0, modelPath.size() - 3);
}

std::array<std::string, 4> companionNames(const std::string& modelPath) {
  std::string base = baseName(modelPath);
  return {base + "00.skin", base + "01.skin", base + "02.skin", base + "03.skin"};
}

int convertModelAndSkins(char* modelPath, std::FILE* err) {
  // Each conversion stands alone: a failed one is reported and the next goes on.
  bool ok = report(fixM2File(modelPath), err);
  for (const std::string& skin : companionNames(modelPath))
    ok = report(fixSkinFile(skin), err) && ok;
  return ok ? 0 : 1;
}

} // namespace m2lk

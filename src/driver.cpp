#include "driver.h"

#include "common/printable.h"

#include <m2lk/m2lk.h>

#include <string>

namespace m2lk {

namespace {
// Reports a failure, or a model passed over with its reason; returns whether
// the conversion went well (a model passed over did).
bool report(const fileResult& r, std::FILE* err, const char* hint = "") {
  if (r.reason.empty()) return true;
  std::string path = r.path.empty() ? "(empty path)" : printable(r.path);
  std::fprintf(err, "m2lk: %s: %s%s\n", path.c_str(), printable(r.reason).c_str(),
               r.status == fileStatus::failed ? hint : "");
  return r.status != fileStatus::failed;
}

// m2lk takes no options, so a model path that looks like one and names no
// file was most likely meant as an option.
const char* optionHint(const std::string& modelPath, const fileResult& r) {
  bool looksLikeOption = !modelPath.empty() && modelPath[0] == '-';
  if (!looksLikeOption || r.reason != "cannot open: no such file") return "";
  return " (m2lk takes one model path, and no options but --help and --version; see m2lk "
         "--help, or m2lk-batch --help)";
}

// A folder is m2lk-batch's to convert.
const char* folderHint(const fileResult& r) {
  return r.reason == "is a directory" ? " (m2lk-batch converts the models in a folder)" : "";
}

// The first models named in full in the line about those not converted.
constexpr int kNamedModels = 3;
} // namespace

int convertModelAndSkins(char* modelPath, std::FILE* err) {
  // Each conversion stands alone: a failed one is reported and the next goes on.
  fileResult model = convertFile(fileType::model, modelPath);
  const char* hint = optionHint(modelPath, model);
  bool ok = report(model, err, *hint ? hint : folderHint(model));
  // The skins of an lk or an older model are no cata skins: they stay as they are.
  if (!model.convertSkins) return ok ? 0 : 1;
  for (const std::string& skin : companionFiles(modelPath))
    ok = report(convertFile(fileType::skin, skin), err) && ok;
  return ok ? 0 : 1;
}

void reportNotConverted(int count, char* const* paths, std::FILE* err) {
  if (count <= 0) return;
  std::string names;
  for (int i = 0; i < count && i < kNamedModels; ++i) {
    if (i > 0) names += ", ";
    names += *paths[i] ? printable(paths[i]) : "(empty path)";
  }
  if (count > kNamedModels) names += " and " + std::to_string(count - kNamedModels) + " more";
  std::fprintf(err,
               "m2lk: %s: not converted (m2lk converts one model; m2lk-batch converts "
               "several)\n",
               names.c_str());
}

} // namespace m2lk

// The library's interface on files, over the file layer.
#include <m2lk/m2lk.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/companion_rule.h"
#include "common/convert_file.h"
#include "common/file_io.h"
#include "common/temporaries.h"
#include "model/model.h"
#include "skin/skin.h"

namespace m2lk {

namespace {
#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

fileResult resultOf(const outcome& o) {
  fileStatus status = o.kind == outcomeKind::converted    ? fileStatus::converted
                      : o.kind == outcomeKind::passedOver ? fileStatus::passedOver
                                                          : fileStatus::failed;
  return {status, o.path, o.reason, o.bytes, o.convertSkins};
}
} // namespace

fileResult convertFile(fileType type, const std::string& path) {
  return resultOf(type == fileType::model ? fixM2File(path) : fixSkinFile(path));
}

// The inner call passes a fileKind third, which picks the file layer's overload and not this
// function again.
fileResult convertFile(fileType type, const std::string& path, const std::string& output) {
  return resultOf(convertFile(path, output, type == fileType::model ? modelFile : skinFile));
}

fileResult copyFile(const std::string& path, const std::string& output) {
  return resultOf(copyFileTo(path, output));
}

// Starts from companionNames and swaps a name that does not exist for one in the model's folder
// that differs only in ASCII case. A name without a match is returned as built, so a returned path
// may not exist.
std::array<std::string, 4> companionFiles(const std::string& modelPath) {
  std::array<std::string, 4> names = companionNames(modelPath);
  std::size_t folder = modelPath.size();
  while (folder > 0 && modelPath[folder - 1] != '/' && modelPath[folder - 1] != kSeparator)
    --folder;
  std::vector<std::string> listed;
  bool listedOnce = false;
  for (std::string& name : names) {
    if (pathExists(name)) continue;
    // The folder is listed at most once, and not at all when the four names exist as built.
    if (!listedOnce) {
      listNames(folder == 0 ? std::string(".") : modelPath.substr(0, folder), listed);
      std::sort(listed.begin(), listed.end()); // the first by name, whatever the listing's order
      listedOnce = true;
    }
    std::string_view wanted = std::string_view(name).substr(std::min(folder, name.size()));
    for (const std::string& other : listed) {
      if (!equalsIgnoringAsciiCase(other, wanted)) continue;
      name = modelPath.substr(0, folder) + other;
      // With WOLF00.skin and Wolf00.skin both listed for wolf00.skin, WOLF00.skin is taken, as O
      // sorts before o.
      break;
    }
  }
  return names;
}

void removeTemporaryFilesOnInterrupt() { removeTemporariesOnInterrupt(); }

// Afterwards listTemporary holds any thread that asks for a new temporary file, so this is for a
// process about to end.
void removeTemporaryFilesNow() { removeTemporariesNow(); }

} // namespace m2lk

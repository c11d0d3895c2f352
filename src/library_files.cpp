// The library's interface on files, over the file layer.
#include <m2lk/m2lk.h>

#include "common/convert_file.h"
#include "common/temporaries.h"
#include "model/model.h"
#include "skin/skin.h"

namespace m2lk {

namespace {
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

fileResult convertFile(fileType type, const std::string& path, const std::string& output) {
  return resultOf(convertFile(path, output, type == fileType::model ? modelFile : skinFile));
}

void removeTemporaryFilesOnInterrupt() { removeTemporariesOnInterrupt(); }

void removeTemporaryFilesNow() { removeTemporariesNow(); }

} // namespace m2lk

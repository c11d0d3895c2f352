// The library's interface on files, over the file layer.
#include <m2lk/m2lk.h>

#include "common/temporaries.h"
#include "model/model.h"
#include "skin/skin.h"

namespace m2lk {

fileResult convertFile(fileType type, const std::string& path) {
  outcome o = type == fileType::model ? fixM2File(path) : fixSkinFile(path);
  fileStatus status = o.kind == outcomeKind::converted    ? fileStatus::converted
                      : o.kind == outcomeKind::passedOver ? fileStatus::passedOver
                                                          : fileStatus::failed;
  return {status, o.path, o.reason, o.bytes, o.convertSkins};
}

void removeTemporaryFilesOnInterrupt() { removeTemporariesOnInterrupt(); }

void removeTemporaryFilesNow() { removeTemporariesNow(); }

} // namespace m2lk

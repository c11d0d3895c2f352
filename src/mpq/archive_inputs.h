// What the file layer's archive functions share: an archive's file opened
// for reading, or why it cannot be.
#pragma once

#include "common/file_io.h"

#include <string>

namespace m2lk {

// Opens `path` for reading; why it cannot be opened, or empty when it is.
inline std::string openFailure(const std::string& path, inputFile& in) {
  std::string reason;
  switch (openInput(path, in, reason)) {
  case openResult::missing:
    return "cannot open: no such file";
  case openResult::failed:
    return reason;
  case openResult::opened:
    break;
  }
  return {};
}

} // namespace m2lk

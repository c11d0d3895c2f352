// What the file layer's archive functions share: an archive's file opened
// for reading, or why it cannot be.
#pragma once

#include "common/file_io.h"

#include <m2lk/m2lk.h>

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

// readArchive of the archive `in`, opened at `path` (which its entries
// name as their source); `in` is read, and left open.
archiveContents readOpenArchive(const std::string& path, const inputFile& in);

} // namespace m2lk

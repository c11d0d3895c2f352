// The library's archive made in memory: the archive format alone, with no
// file layer, so that it also builds where there are no files (WebAssembly).
#include <m2lk/m2lk.h>

#include "mpq/mpq.h"

#include <algorithm>

namespace m2lk {

archiveBytes makeArchive(std::span<const archiveFile> files) {
  std::vector<mpq::layoutFile> given;
  given.reserve(files.size());
  for (const archiveFile& f : files) given.push_back({f.name, f.bytes.size()});
  mpq::archiveLayout layout = mpq::layOut(given);
  archiveBytes result;
  if (!layout.refused.empty()) {
    result.reason = layout.refused.front().reason;
    result.file = layout.refused.front().input;
    return result;
  }
  if (!layout.error.empty()) {
    result.reason = layout.error;
    return result;
  }
  result.bytes.resize(static_cast<std::size_t>(layout.size));
  for (const mpq::placedFile& f : layout.files) {
    std::span<const std::uint8_t> bytes = files[f.input].bytes;
    std::copy(bytes.begin(), bytes.end(),
              result.bytes.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }
  mpq::finishArchive(layout, result.bytes);
  return result;
}

} // namespace m2lk

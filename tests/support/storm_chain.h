// StormLib's own reading of a client's chain of archives, as the tests'
// independent reader: the first archive opened with SFileOpenArchive, each
// later one added with SFileOpenPatchArchive and its prefix, in the chain's
// order, and each name read through the chain. Test-only, where the build
// has Debian's libstorm-dev.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace m2lk::fixture {

struct stormRead {
  bool found = false; // StormLib opened the name
  bool read = false;  // and read it to its end
  std::vector<std::uint8_t> content;
};

// The chain of `places` (each an archive's path below `data`, '/' between
// folders, and its prefix: "base\", "enUS\", or empty), and every name of
// `names` read through it (keyed as given). Why the chain cannot be opened,
// or empty.
std::string stormReadChain(const std::string& data,
                           const std::vector<std::pair<std::string, std::string>>& places,
                           const std::vector<std::string>& names,
                           std::map<std::string, stormRead>& out);

} // namespace m2lk::fixture

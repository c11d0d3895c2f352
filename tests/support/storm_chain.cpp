#include "storm_chain.h"

#include <StormLib.h>

namespace m2lk::fixture {

namespace {

std::string failure(const std::string& what) {
  return what + ": StormLib error " + std::to_string(GetLastError());
}

stormRead readName(HANDLE chain, const std::string& name) {
  stormRead r;
  HANDLE file = nullptr;
  if (!SFileOpenFileEx(chain, name.c_str(), SFILE_OPEN_FROM_MPQ, &file)) return r;
  r.found = true;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    DWORD got = 0;
    bool ok = SFileReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr);
    r.content.insert(r.content.end(), chunk.begin(), chunk.begin() + got);
    if (!ok) {
      r.read = GetLastError() == ERROR_HANDLE_EOF;
      break;
    }
    if (got == 0) {
      r.read = true;
      break;
    }
  }
  SFileCloseFile(file);
  return r;
}

} // namespace

std::string stormReadChain(const std::string& data,
                           const std::vector<std::pair<std::string, std::string>>& places,
                           const std::vector<std::string>& names,
                           std::map<std::string, stormRead>& out) {
  if (places.empty()) return "no archive";
  HANDLE chain = nullptr;
  std::string first = data + "/" + places[0].first;
  if (!SFileOpenArchive(first.c_str(), 0, MPQ_OPEN_READ_ONLY, &chain))
    return failure(places[0].first);
  for (std::size_t i = 1; i < places.size(); ++i) {
    std::string path = data + "/" + places[i].first;
    // StormLib adds the '\' after a prefix itself.
    std::string prefix = places[i].second;
    if (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
    if (!SFileOpenPatchArchive(chain, path.c_str(), prefix.empty() ? nullptr : prefix.c_str(), 0)) {
      std::string why = failure(places[i].first);
      SFileCloseArchive(chain);
      return why;
    }
  }
  for (const std::string& name : names) out[name] = readName(chain, name);
  SFileCloseArchive(chain);
  return {};
}

} // namespace m2lk::fixture

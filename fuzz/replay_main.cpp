// Runs a fuzz target's checks over files and directories of saved inputs,
// so that the normal test suite replays every input that ever found a fault.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> paths;
    if (!fs::exists(argv[i])) continue; // a target with no saved finding has no directory
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::directory_iterator(argv[i]))
        if (e.is_regular_file()) paths.push_back(e.path());
    } else {
      paths.push_back(argv[i]);
    }
    for (const fs::path& p : paths) {
      m2lk::fixture::bytes b = m2lk::fixture::readFile(p.string());
      LLVMFuzzerTestOneInput(b.data(), b.size());
      ++inputs;
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  return inputs > 0 ? 0 : 1;
}

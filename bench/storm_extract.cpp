// StormLib extracting files through a client's chain of archives, the way a
// modder's extractor does it: the first archive opened, every later one
// opened over it as a patch archive (with its prefix), then each name read
// through the chain and written below a folder. The benchmark's yardstick
// for m2lk-batch --from; m2lk itself never links StormLib.
//
//   storm-extract OUT JOBS LIST ARCHIVE[=PREFIX]...
//
// LIST is a file of game names, one a line. JOBS threads each open the chain
// for themselves (a StormLib handle is not shared between threads) and
// extract every JOBS-th name. Prints the number of files extracted; exits 1
// when any name cannot be read.
#include <StormLib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct archiveArg {
  std::string path, prefix;
};

bool openChain(const std::vector<archiveArg>& archives, HANDLE& mpq) {
  if (!SFileOpenArchive(archives[0].path.c_str(), 0, MPQ_OPEN_READ_ONLY, &mpq)) return false;
  for (std::size_t i = 1; i < archives.size(); ++i) {
    const char* prefix = archives[i].prefix.empty() ? nullptr : archives[i].prefix.c_str();
    if (!SFileOpenPatchArchive(mpq, archives[i].path.c_str(), prefix, 0)) return false;
  }
  return true;
}

bool extractOne(HANDLE mpq, const std::string& name, const std::filesystem::path& out,
                std::vector<char>& buffer) {
  HANDLE file = nullptr;
  if (!SFileOpenFileEx(mpq, name.c_str(), SFILE_OPEN_FROM_MPQ, &file)) return false;
  DWORD high = 0;
  DWORD size = SFileGetFileSize(file, &high);
  buffer.resize(size);
  DWORD got = 0;
  bool ok = size == 0 || (SFileReadFile(file, buffer.data(), size, &got, nullptr) && got == size);
  SFileCloseFile(file);
  if (!ok) return false;
  std::string relative = name;
  for (char& c : relative)
    if (c == '\\') c = '/';
  std::filesystem::path target = out / relative;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  std::ofstream f(target, std::ios::binary);
  f.write(buffer.data(), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: storm-extract OUT JOBS LIST ARCHIVE[=PREFIX]...\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const unsigned jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  std::vector<std::string> names;
  {
    std::ifstream list(argv[3]);
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) names.push_back(line);
  }
  std::vector<archiveArg> archives;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    std::size_t eq = a.find('=');
    archives.push_back(eq == std::string::npos ? archiveArg{a, ""}
                                               : archiveArg{a.substr(0, eq), a.substr(eq + 1)});
  }
  std::atomic<std::size_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < jobs; ++t) {
    threads.emplace_back([&, t] {
      HANDLE mpq = nullptr;
      if (!openChain(archives, mpq)) {
        failed += 1;
        return;
      }
      std::vector<char> buffer;
      for (std::size_t i = t; i < names.size(); i += jobs) {
        if (extractOne(mpq, names[i], out, buffer))
          ++done;
        else
          ++failed;
      }
      SFileCloseArchive(mpq);
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("%zu\n", done.load());
  if (failed != 0) std::fprintf(stderr, "storm-extract: %zu names not read\n", failed.load());
  return failed == 0 ? 0 : 1;
}

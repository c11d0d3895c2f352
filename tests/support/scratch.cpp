/*
 * Makes uniquely named directories for tests, and a scratch file that lives in one of them and is
 * removed with it.
 */
#include "scratch.h"

#include <chrono>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace m2lk::fixture {

namespace fs = std::filesystem;

fs::path scratchDirectory(const fs::path& parent, const std::string& label) {
  static int counter = 0;
  fs::path d =
      parent / ("m2lk-" + label + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                std::to_string(++counter));
  // This also succeeds when the directory already exists, so its being new rests on the clock
  // reading and the counter in the name.
  fs::create_directories(d);
  return d;
}

scratchFile openScratchFile(const std::string& label) {
  scratchFile f;
  f.dir = scratchDirectory(fs::temp_directory_path(), label);
  f.file = std::fopen((f.dir / "file").string().c_str(), "w+b");
  return f;
}

void closeScratchFile(scratchFile& f) {
  // Closed before the removal, since Windows does not delete a file that is still open.
  if (f.file) std::fclose(f.file);
  f.file = nullptr;
  std::error_code ignored;
  fs::remove_all(f.dir, ignored);
}

fs::path scratchOnAnotherFileSystem(const fs::path& here, const std::string& label) {
#ifndef _WIN32
  struct stat a, b;
  // Differing device numbers mean two file systems.
  if (stat("/dev/shm", &b) == 0 && stat(here.c_str(), &a) == 0 && a.st_dev != b.st_dev)
    return scratchDirectory("/dev/shm", label);
#endif
  (void)here;
  (void)label;
  return {};
}

} // namespace m2lk::fixture

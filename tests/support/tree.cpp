/*
 * Gives each test a directory named after it, deletes that at the end, and writes and lists files
 * inside it.
 */
#include "tree.h"

#include "scratch.h"

#include <algorithm>

namespace m2lk::testing {

namespace fs = std::filesystem;

void treeTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  // Parameterized tests have '/' in their names: Suite/0 would otherwise become nested
  // directories.
  std::replace(name.begin(), name.end(), '/', '-');
  dir = fixture::scratchDirectory(fs::temp_directory_path(), "e2e-" + name);
}

void treeTest::TearDown() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void treeTest::write(const std::string& name, const fixture::bytes& b) const {
  // A name such as a/b.m2 needs its parent a first.
  fs::create_directories(pathOf(name).parent_path());
  ASSERT_TRUE(fixture::writeFile(at(name), b)) << name;
}

std::set<std::string> treeTest::files() const {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) {
      // Copied unit by unit below, the name stays UTF-8.
      std::u8string name = fs::relative(e.path(), dir).generic_u8string();
      names.insert(std::string(name.begin(), name.end()));
    }
  return names;
}

} // namespace m2lk::testing

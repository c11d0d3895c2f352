#include "tree.h"

#include <algorithm>
#include <chrono>

namespace m2lk::testing {

namespace fs = std::filesystem;

void treeTest::SetUp() {
  static int counter = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  std::replace(name.begin(), name.end(), '/', '-');
  dir = fs::temp_directory_path() /
        ("m2lk-e2e-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "-" + std::to_string(++counter) + "-" + name);
  fs::create_directories(dir);
}

void treeTest::TearDown() {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void treeTest::write(const std::string& name, const fixture::bytes& b) const {
  fs::create_directories(pathOf(name).parent_path());
  ASSERT_TRUE(fixture::writeFile(at(name), b)) << name;
}

std::set<std::string> treeTest::files() const {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) {
      std::u8string name = fs::relative(e.path(), dir).generic_u8string();
      names.insert(std::string(name.begin(), name.end()));
    }
  return names;
}

} // namespace m2lk::testing

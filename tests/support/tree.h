// A test that works in a fresh temporary directory of its own, removed at
// its end, with helpers to lay out and read back a tree of files there.
#pragma once

#include "fixture.h"
#include "run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace m2lk::testing {

class treeTest : public ::testing::Test {
protected:
  std::filesystem::path dir;

  void SetUp() override;
  void TearDown() override;

  // A name below the directory, as the programs and the fixture take it:
  // UTF-8 bytes, whatever the platform's narrow code page.
  std::string at(const std::string& name) const { return dir.string() + "/" + name; }
  std::filesystem::path pathOf(const std::string& name) const {
    return dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
  }
  void write(const std::string& name, const fixture::bytes& b) const;
  fixture::bytes read(const std::string& name) const { return fixture::readFile(at(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(pathOf(name)); }
  // Runs m2lk in the directory.
  runResult run(const std::vector<std::string>& args, long long fileSizeLimit = -1,
                long long addressSpaceLimit = -1) const {
    runOptions o;
    o.cwd = dir.string();
    o.fileSizeLimit = fileSizeLimit;
    o.addressSpaceLimit = addressSpaceLimit;
    return runM2lk(args, o);
  }
  // Every file below the directory, by relative path with '/' between names.
  std::set<std::string> files() const;
};

} // namespace m2lk::testing

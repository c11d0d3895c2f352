// The walk of a tree: which names are models, and on real folders the same
// events in the same order whether folders are listed ahead of it by other
// threads or by the walk itself, and each file's inspection that of its
// path.
#include "batch/walk.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace m2lk::batch {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A tree wider and deeper than the walk looks ahead: a folder of 70
// subfolders, nested folders, files of every kind the walk tells apart, a
// temporary file, and folders that the walk passes over or finds gone.
fs::path makeTree() {
  fs::path top = fixture::scratchDirectory(fs::temp_directory_path(), "walk");
  for (int i = 0; i < 70; ++i) {
    fs::path d = top / "wide" / (std::string("f") + std::to_string(100 + i));
    touch(d / "m.m2", 10 + static_cast<std::size_t>(i));
    touch(d / "m00.skin", 3);
    if (i % 7 == 0) touch(d / "deeper" / "again" / "x.blp", static_cast<std::size_t>(i));
  }
  touch(top / "a.M2", 1);
  touch(top / "notes.txt", 2);
  touch(top / "a.m2_lk.m2lk-0123abcd.tmp", 4);
  touch(top / "passed" / "over.m2", 5);
  touch(top / "gone" / "soon.m2", 6);
  fs::create_directories(top / "empty");
#ifndef _WIN32
  fs::create_directory_symlink(top / "wide", top / "link");
#endif
  return top;
}

// Every event of a walk, as lines.
std::vector<std::string> walkLog(const fs::path& top, unsigned listers, bool inspect) {
  std::vector<std::string> log;
  walkEvents e;
  e.folder = [&](const std::string& dir, const std::string& below,
                 const std::vector<entry>& files) {
    std::string line = std::string("folder ") + below + ":";
    for (const entry& f : files) {
      line += ' ';
      line += f.name;
      line += f.kind == entryKind::model ? "(model" : "(file";
      if (inspect) {
        fileInfo seen = inspectFile(joinPath(dir, f.name));
        EXPECT_EQ(f.info.kind, seen.kind) << f.name;
        EXPECT_EQ(f.info.size, seen.size) << f.name;
        EXPECT_TRUE(f.info.id == seen.id) << f.name;
        line += ' ';
        line += std::to_string(f.info.size);
      }
      line += ")";
    }
    log.push_back(line);
  };
  e.error = [&](const std::string& path, const std::string&) {
    log.push_back(std::string("error ") + fs::path(path).filename().string());
  };
  e.isTemporary = isTemporaryBesideInputs;
  e.temporary = [&](const std::string& path) {
    log.push_back(std::string("temporary ") + fs::path(path).filename().string());
  };
  e.skip = [&](const std::string& path, const std::string& below, bool isFolder) {
    // A folder gone between its parent's listing and its own.
    if (isFolder && below == "gone") fs::rename(path, top / "gone-away");
    return below == "passed" || below == "notes.txt";
  };
  e.inspect = inspect;
  e.listers = listers;
  walkTree(top.string(), e);
  if (fs::exists(top / "gone-away")) fs::rename(top / "gone-away", top / "gone");
  return log;
}

TEST(Walk, ModelNamesEndInDotM2InAnyCase) {
  for (const char* name : {"wolf.m2", "WOLF.M2", "a.M2", ".m2"}) EXPECT_TRUE(isModelName(name));
  for (const char* name : {"wolf.m2_lk", "wolf.m3", "wolfm2", "m2", "wolf.m2.bak", "wolf.skin"})
    EXPECT_FALSE(isModelName(name)) << name;
}

TEST(Walk, ListersAheadChangeNothingOfWhatTheWalkReports) {
  fs::path top = makeTree();
  std::vector<std::string> alone = walkLog(top, 0, false);
  ASSERT_EQ(alone.size(), 95u); // 94 folders listed or not, and one temporary file
  // A folder's temporary files come before its files.
  EXPECT_EQ(alone[0], "temporary a.m2_lk.m2lk-0123abcd.tmp");
  EXPECT_EQ(alone[1], "folder : a.M2(model)");
  EXPECT_NE(std::find(alone.begin(), alone.end(), "error gone"), alone.end());
  for (const std::string& line : alone) EXPECT_EQ(line.find("over.m2"), std::string::npos);

  const struct {
    unsigned listers;
    bool inspect;
  } cases[] = {{0, true}, {1, false}, {3, true}, {8, false}, {8, true}};
  std::vector<std::string> inspected = walkLog(top, 0, true);
  ASSERT_EQ(inspected.size(), alone.size());
  for (const auto& c : cases) {
    std::vector<std::string> log = walkLog(top, c.listers, c.inspect);
    EXPECT_EQ(log, c.inspect ? inspected : alone) << c.listers << " listers";
  }
  fs::remove_all(top);
}

} // namespace
} // namespace m2lk::batch

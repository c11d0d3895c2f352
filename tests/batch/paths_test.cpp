// The rules of paths (batch/paths.h), each a table of cases: names and
// separators, where -R keeps a PATH and where its files land, and the
// archive's names.
#include "batch/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace m2lk::batch {
namespace {

// A path written with '/' in the platform's own separator.
std::string native(std::string path) {
  for (char& c : path)
    if (c == '/') c = kSeparator;
  return path;
}

TEST(Paths, NamesAndSeparators) {
  const struct {
    const char* path;
    std::size_t base;    // baseOfFile
    const char* folder;  // folderOf
    const char* name;    // nameOf
    std::size_t parent;  // baseOfParent
    const char* trimmed; // withoutTrailingSeparators
  } cases[] = {
      {"wolf.m2", 0, ".", "wolf.m2", 0, "wolf.m2"},
      {"a/wolf.m2", 2, "a/", "wolf.m2", 2, "a/wolf.m2"},
      {"r/a/b", 4, "r/a/", "b", 4, "r/a/b"},
      {"r/a/b/", 6, "r/a/b/", "", 4, "r/a/b"},
      {"r/a/b//", 7, "r/a/b//", "", 4, "r/a/b"},
      {"/x", 1, "/", "x", 1, "/x"},
      {"/", 1, "/", "", 0, "/"},
      {"//", 2, "//", "", 0, "/"},
      {"", 0, ".", "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string path = native(c.path);
    EXPECT_EQ(baseOfFile(path), c.base) << c.path;
    EXPECT_EQ(slashedName(folderOf(path)), c.folder) << c.path;
    EXPECT_EQ(nameOf(path), c.name) << c.path;
    EXPECT_EQ(baseOfParent(path), c.parent) << c.path;
    EXPECT_EQ(slashedName(withoutTrailingSeparators(path)), c.trimmed) << c.path;
  }
  const struct {
    const char* path;
    std::size_t at, end; // endOfName
  } names[] = {{"a/bc/d", 0, 1}, {"a/bc/d", 2, 4}, {"a/bc/d", 5, 6}, {"a//b", 2, 2}, {"", 0, 0}};
  for (const auto& c : names) EXPECT_EQ(endOfName(native(c.path), c.at), c.end) << c.path;
}

TEST(Paths, JoinedWithOneSeparator) {
  const struct {
    const char* dir;
    const char* name;
    const char* joined;
  } cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"},          {"", "b", "b"},
      {"/", "b", "/b"},  {"a/b", "c.m2", "a/b/c.m2"}, {"a", "", "a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slashedName(joinPath(native(c.dir), c.name)), c.joined) << c.dir << " " << c.name;
    std::string prefix = withSeparator(native(c.dir));
    EXPECT_EQ(prefix + c.name, joinPath(native(c.dir), c.name)) << c.dir;
  }
  // '/' ends a folder's path on every platform: nothing is added after it.
  EXPECT_EQ(joinPath("a/", "b"), "a/b");
}

// A resolved path followed name by name, as the folders a run makes for DIR
// will stand: ".." never climbs above a root.
TEST(Paths, ClimbsByNameAlone) {
  const struct {
    const char* full;
    const char* name;
    const char* then;
  } cases[] = {
      {"/data/out", "new", "/data/out/new"},
      {"/data/out", ".", "/data/out"},
      {"/data/out", "..", "/data"},
      {"/data", "..", "/"},
      {"/", "..", "/"},
      {"/data/out/", "x", "/data/out/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slashedName(climbTo(native(c.full), c.name)), c.then) << c.full << " " << c.name;
}

TEST(Paths, WithinByWholeNames) {
  const struct {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},  {"/x", "/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isWithin(native(c.inner), native(c.outer)), c.within) << c.inner << " " << c.outer;
}

TEST(Paths, RelativeKeepsThePathAsGivenWithoutClimbing) {
  const struct {
    const char* path;
    bool told;        // false: a .. climbs above the kept part's start, and the PATH is refused
    const char* kept; // with '/' between names
  } cases[] = {
      {"creature/bear", true, "creature/bear"},
      {"/data/./creature/bear", true, "creature/bear"},
      {"/data/creature", true, "data/creature"},
      {"./creature", true, "creature"},
      {"/", true, ""},
      {"data/./", true, ""},
      // The ".." names a whole path starts with climb to where it begins,
      // as a leading separator does: dropped.
      {"../up/creature", true, "up/creature"},
      {"../../up", true, "up"},
      {"/../up", true, "up"},
      {"./../up", true, "up"},
      {"../data/./world", true, "world"},
      // Any other ".." takes away the name before it, by name.
      {"a/../b", true, "b"},
      {"r/a/b/../c", true, "r/a/c"},
      {"r/a/b/../../c", true, "r/c"},
      {"r/a/b/../c/./d", true, "d"},
      {"data/./a/../b", true, "b"},
      {"../up/a/../b", true, "up/b"},
      {"r/./a/b/..", true, "a"},
      {"a/..", true, ""},
      {"a/b/../", true, "a"},
      {"r//a/./b/.././c", true, "c"},
      // With no name before it to take away, it climbs above the start.
      {"a/../../x", false, ""},
      {"data/./../x", false, ""},
      {"data/./a/../../x", false, ""},
      {"../a/../../x", false, ""},
      {"/a/../..", false, ""},
  };
  for (const auto& c : cases) {
    std::string kept = "left over";
    EXPECT_EQ(keptPart(c.path, kept), c.told) << c.path;
    for (char& ch : kept)
      if (ch == '\\') ch = '/';
    EXPECT_EQ(kept, c.kept) << c.path;
    EXPECT_EQ(climbsAboveItsKeptPart({"fine/path", c.path}), c.told ? "" : c.path) << c.path;
  }
}

// A PATH's files land below DIR at its kept part, its inner ".." resolved:
// a folder PATH's files below it, a file PATH's beside its folder's part.
TEST(Paths, FilesLandAtTheKeptPartWithItsDotDotResolved) {
  const struct {
    const char* path;
    bool isFolder;
    const char* input; // a file found below the PATH (for a file PATH, the PATH)
    const char* output;
  } cases[] = {
      {"r/a/b/../c", true, "r/a/b/../c/x.blp", "DIR/r/a/c/x.blp"},
      {"r/a/b/../c/", true, "r/a/b/../c/sub/x.blp", "DIR/r/a/c/sub/x.blp"},
      {"r/a/b/../c/wolf.m2", false, "r/a/b/../c/wolf.m2", "DIR/r/a/c/wolf.m2"},
      {"r/./a/../c/wolf.m2", false, "r/./a/../c/wolf.m2", "DIR/c/wolf.m2"},
      {"../r/a/..", true, "../r/a/../x.blp", "DIR/r/x.blp"},
  };
  for (const auto& c : cases) {
    placement where = placeOf(c.path, c.isFolder, true);
    std::string out = placedOutput("DIR/", where, c.input);
    for (char& ch : out)
      if (ch == '\\') ch = '/';
    EXPECT_EQ(out, c.output) << c.path;
  }
}

// With --delete, the place in DIR a folder PATH maps to: DIR itself for a
// PATH that keeps nothing.
TEST(Paths, PlacesThatDeleteLooksBelow) {
  const struct {
    const char* path;
    bool relative;
    const char* place;
  } cases[] = {
      {"creature/bear", false, "DIR"},
      {"creature/bear", true, "DIR/creature/bear"},
      {"data/./creature/", true, "DIR/creature"},
      {"/", true, "DIR"},
  };
  for (const auto& c : cases) {
    placement where = placeOf(native(c.path), true, c.relative);
    EXPECT_EQ(slashedName(placeInto(withSeparator("DIR"), where, "DIR")), c.place) << c.path;
    // In the archive the place is the kept part itself, the top for none.
    EXPECT_EQ(placeInto("", where, "TOP") == "TOP", where.keep.empty()) << c.path;
  }
}

TEST(Paths, ArchiveNames) {
  const struct {
    const char* name;
    const char* key;
    const char* held;
    const char* slashed;
  } cases[] = {
      {"creature/bear/bear.m2", "CREATURE\\BEAR\\BEAR.M2", "creature\\bear\\bear.m2",
       "creature/bear/bear.m2"},
      {"World\\Maps\\x.blp", "WORLD\\MAPS\\X.BLP", "World\\Maps\\x.blp", "World/Maps/x.blp"},
      {"\xc3\xa9t\xc3\xa9.m2", "\xc3\xa9T\xc3\xa9.M2", "\xc3\xa9t\xc3\xa9.m2",
       "\xc3\xa9t\xc3\xa9.m2"}, // ASCII case alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archiveKey(c.name), c.key) << c.name;
    EXPECT_EQ(archiveName(c.name), c.held) << c.name;
    EXPECT_EQ(slashedName(c.name), c.slashed) << c.name;
  }
  EXPECT_EQ(archiveKey("a/B"), archiveKey("A\\b"));
#ifdef _WIN32
  EXPECT_FALSE(misleadsTheArchive("a\\b.m2")); // a separator already
#else
  EXPECT_TRUE(misleadsTheArchive("a\\b.m2")); // a byte of the name, which would make a folder
#endif
  EXPECT_FALSE(misleadsTheArchive("a/b.m2"));
}

} // namespace
} // namespace m2lk::batch

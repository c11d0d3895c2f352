// The pure rules of a tree to pack: which names --exclude matches, what -R
// keeps of a PATH, and which files are a model's animations.
#include "batch/exclude.h"
#include "batch/place.h"
#include "common/companion_rule.h"

#include <gtest/gtest.h>

namespace m2lk::batch {
namespace {

TEST(Exclude, GlobsMatchAsRsyncReadsThem) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.blp", "wolf.blp", true},
      {"*.blp", "wolf.BLP", false},
      {"*.blp", "a/wolf.blp", false},
      {"**.blp", "a/wolf.blp", true},
      {"w?lf.m2", "wolf.m2", true},
      {"w?lf.m2", "w/lf.m2", false},
      {"[a-c]at", "bat", true},
      {"[a-c]at", "rat", false},
      {"[!a-c]at", "rat", true},
      {"[^a-c]at", "cat", false},
      {"[]]x", "]x", true},
      {"[x", "[x", true},
      {"\\*.m2", "*.m2", true},
      {"\\*.m2", "a.m2", false},
      {"*", "", true},
      {"a*b*c", "abxbyc", true},
      {"a*b*c", "abxbyd", false},
      {"creature/*/x", "creature/bear/x", true},
      {"creature/*/x", "creature/b/c/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

TEST(Exclude, ANameOrAPathBelowThePath) {
  const struct {
    const char* pattern;
    const char* below;
    bool isFolder;
    bool excluded;
  } cases[] = {
      {"*.psd", "creature/bear/work.psd", false, true},
      {"bear", "creature/bear", true, true},
      {"bear/", "creature/bear", false, false}, // a folder pattern, and a file
      {"bear/", "creature/bear", true, true},
      {"bear/*.anim", "creature/bear/x.anim", false, true},
      {"bear/*.anim", "creature/polarbear/x.anim", false, false},
      {"/bear/*.anim", "creature/bear/x.anim", false, false}, // anchored at the PATH
      {"/creature/bear", "creature/bear", true, true},
  };
  for (const auto& c : cases) {
    excludeRules rules{{c.pattern}};
    EXPECT_EQ(isExcluded(rules, c.below, c.isFolder), c.excluded) << c.pattern << " " << c.below;
  }
}

TEST(Place, RelativeKeepsThePathAsGivenWithoutClimbing) {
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
TEST(Place, FilesLandAtTheKeptPartWithItsDotDotResolved) {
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

TEST(Companions, AnimationFilesOfAModel) {
  const struct {
    const char* model;
    const char* name;
    bool is;
  } cases[] = {
      {"wolf.m2", "wolf0060-00.anim", true},  {"wolf.m2", "WOLF0060-01.ANIM", true},
      {"wolf.m2", "wolf060-00.anim", false},  {"wolf.m2", "wolf0060-0.anim", false},
      {"wolf.m2", "wolfx060-00.anim", false}, {"wolf.m2", "wolf0060_00.anim", false},
      {"wolf.m2", "bear0060-00.anim", false}, {"wolf.m2", "wolf0060-00.anim.bak", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAnimationOf(c.model, c.name), c.is) << c.name;
}

} // namespace
} // namespace m2lk::batch

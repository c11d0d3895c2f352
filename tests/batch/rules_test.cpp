// The pure rules of a tree to pack: which names --exclude matches and which
// files are a model's animations (the rules of paths: paths_test.cpp).
#include "batch/exclude.h"
#include "common/companion_rule.h"

#include <gtest/gtest.h>

namespace m2lk::batch {
namespace {

TEST(Exclude, GlobsMatchAsRsyncReadsThem) {
  // A single star or a question mark stops at a slash, while two stars cross it. A bracket that is
  // never closed stands for itself, and a closing bracket placed first in a set belongs to the
  // set.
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
    // Each case gets its own rules with a single pattern, so no earlier row can decide the result.
    excludeRules rules{{c.pattern}};
    EXPECT_EQ(isExcluded(rules, c.below, c.isFolder), c.excluded) << c.pattern << " " << c.below;
  }
}

TEST(Companions, AnimationFilesOfAModel) {
  // After the model's stem come four digits, a hyphen, two digits and the extension, in either
  // case. The names wolfx060-00.anim and wolf0060_00.anim have the right length, so only a check
  // of each character turns them away.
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

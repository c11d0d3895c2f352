// End-to-end: m2lk-batch --into building the whole tree to pack from a data
// tree (conversions, copies, nothing of a refused model, no empty folder),
// -R, --delete, --exclude, companion skins in any case, and dry runs that
// compare.
#include <m2lk/m2lk.h>

#include "fixture.h"
#include "mpq/carried.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using testing::endsWith;
using testing::lines;
using testing::native;
using testing::runResult;
using testing::startsWith;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

class Pack : public testing::treeTest {
protected:
  // Runs with the test's own folder as working directory, so relative arguments such as "pack" and
  // "data" land in it and the messages name files by the same relative paths. A test that needs
  // another working directory calls runBatch itself.
  runResult batch(const std::vector<std::string>& args) const {
    testing::runOptions o;
    o.cwd = dir.string();
    return testing::runBatch(args, o);
  }
  // The version decides what a run does with the model: the default is converted, 264 is copied as
  // it is, and 260 is refused as an older layout.
  void model(const std::string& name, std::uint32_t version = kCataVersion,
             std::size_t size = 3000) const {
    write(name, buildModel(withLayout(modelWithCamerasAtEnd(size, 2), kModelSignature, version)));
  }
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, buildSkin(wellFormedSkin(records, records + 1)));
  }
  // A modder's data tree: cata models with skins, animations and textures,
  // an lk model with its skin, a damaged model and one of an older layout
  // (each with a skin), a stray file named like a model, an empty folder,
  // and an output of an earlier run beside its input.
  void writeData() const {
    model("data/creature/wolf/wolf.m2");
    skin("data/creature/wolf/wolf00.skin");
    // Five records instead of the default three make this skin differ from wolf00.skin, so one
    // written in the other's place would not match its input.
    skin("data/creature/wolf/wolf01.skin", 5);
    write("data/creature/wolf/wolf0060-00.anim", text("anim of wolf"));
    // Upper case on purpose: the file has to be found as a companion of wolf.m2 whatever its case,
    // and keep its own spelling in the output.
    write("data/creature/wolf/WOLF0123-01.ANIM", text("another anim"));
    write("data/creature/wolf/wolf.blp", text("texture"));
    // Must not turn up in the pack: the expected sets below leave it out, so a run that took it
    // for an ordinary file to copy would fail them.
    write("data/creature/wolf/wolf.m2_lk", text("an earlier output"));
    model("data/creature/bear/bear.m2", 264); // lk: copied with its skin
    skin("data/creature/bear/bear00.skin");
    // Refused with a message about its camera table. Its skin is well formed, so the skin's
    // absence from the pack can only come from the model's refusal.
    write("data/creature/broken/broken.m2", buildModel({1000, 2, 900})); // damaged
    skin("data/creature/broken/broken00.skin");
    model("data/creature/old/old.m2", 260); // older than lk
    skin("data/creature/old/old00.skin");
    write("data/creature/notes.m2", text("not a model at all"));
    write("data/world/tex/ground.blp", text("ground texture"));
    // A file of no bytes is still an input and has to be copied.
    write("data/world/tex/empty.blp", {});
    fs::create_directories(pathOf("data/world/nothing"));
  }
  // The files below `top`, by their path below it.
  std::set<std::string> below(const std::string& top) const {
    std::set<std::string> out;
    // The slash is part of the prefix so that "pack" does not also match files below "pack2". For
    // top "pack", substr(5) turns "pack/world/tex/ground.blp" into "world/tex/ground.blp". A
    // folder that does not exist gives an empty set.
    for (const std::string& f : files())
      if (startsWith(f, top + "/")) out.insert(f.substr(top.size() + 1));
    return out;
  }
  // Each file below `pack` is its input below `data`, converted where it is a
  // cata model or its skin (`converted`), else byte for byte the same.
  void expectPackOf(const std::string& pack, const std::string& data,
                    const std::set<std::string>& converted) const {
    // Walks the outputs, not the inputs, so a file missing from the pack goes unnoticed here.
    // Callers compare below(pack) with the expected names first.
    for (const std::string& f : below(pack)) {
      std::string in = data + "/" + f, out = pack + "/" + f;
      // A fatal failure returns from this helper alone; the calling test goes on.
      ASSERT_TRUE(exists(in)) << out << " has no input";
      if (!converted.count(f)) {
        EXPECT_EQ(read(out), read(in)) << out << " is no copy of its input";
      } else if (endsWith(f, ".m2")) {
        // The comparison returns an empty string for a match, so on a failure its text shows up in
        // the test's output.
        EXPECT_EQ(lkModelMismatch(read(in), read(out)), "") << out;
      } else {
        EXPECT_EQ(lkSkinMismatch(read(in), read(out)), "") << out;
      }
    }
  }
  std::set<std::string> folders(const std::string& top) const {
    std::set<std::string> out;
    // Looks at the disk itself because below() lists files and would not show an empty folder. The
    // iterator throws if top does not exist, so call this only after a run that made it.
    for (const auto& e : fs::recursive_directory_iterator(pathOf(top)))
      if (e.is_directory()) out.insert(fs::relative(e.path(), pathOf(top)).generic_string());
    return out;
  }
};

// Paths relative to data. The bear's model and skin are missing on purpose: they are in the lk
// layout already and must come out byte for byte the same.
const std::set<std::string> kWolfConverted = {"creature/wolf/wolf.m2", "creature/wolf/wolf00.skin",
                                              "creature/wolf/wolf01.skin"};

TEST_F(Pack, IntoDirIsTheWholeTreeToPack) {
  writeData();
#ifndef _WIN32
  // Set before the run to a mode a new file would not usually get: under a umask of 022 it would
  // be 0644, so finding 0640 afterwards means the bits were carried over.
  chmod(pathOf("data/world/tex/ground.blp").string().c_str(), 0640);
#endif
  runResult r = batch({"--into", "pack", "data"});
  EXPECT_EQ(r.status, 1) << "the damaged, the older and the stray model are refused";
  // One line for each refused model; the skins left out along with them add none.
  EXPECT_EQ(lines(r.err).size(), 3u) << r.err;
  EXPECT_NE(r.err.find(native("data/creature/broken/broken.m2") + ": camera table"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(native("data/creature/old/old.m2") + ": an older layout"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(native("data/creature/notes.m2") + ": not an M2 model"), std::string::npos)
      << r.err;
  // broken00.skin and old00.skin are absent although they are sound files: a skin goes the way of
  // its model.
  EXPECT_EQ(below("pack"),
            (std::set<std::string>{"creature/wolf/wolf.m2", "creature/wolf/wolf00.skin",
                                   "creature/wolf/wolf01.skin", "creature/wolf/wolf0060-00.anim",
                                   "creature/wolf/WOLF0123-01.ANIM", "creature/wolf/wolf.blp",
                                   "creature/bear/bear.m2", "creature/bear/bear00.skin",
                                   "world/tex/ground.blp", "world/tex/empty.blp"}));
  expectPackOf("pack", "data", kWolfConverted);
  // creature/broken, creature/old and world/nothing have nothing written into them, so they must
  // not exist in the pack.
  EXPECT_EQ(folders("pack"), (std::set<std::string>{"creature", "creature/wolf", "creature/bear",
                                                    "world", "world/tex"}))
      << "a folder is made only for a file written into it";
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(pathOf("pack/world/tex/ground.blp").string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a copy keeps its input's permission bits";
#endif
}

TEST_F(Pack, ConvertedOnlyWritesTheConversionsAlone) {
  writeData();
  runResult r = batch({"--converted-only", "--into", "pack", "data"});
  // The refused models still count as failures, though they would have written nothing.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(below("pack"), kWolfConverted);
  expectPackOf("pack", "data", kWolfConverted);
}

TEST_F(Pack, AFilePathBringsItsSkinsAndAnimations) {
  writeData();
  runResult r = batch({"--into", "pack", native("data/creature/wolf/wolf.m2")});
  EXPECT_EQ(r.status, 0) << r.err;
  // A file PATH lands directly in DIR by its name, without creature/wolf/. The texture wolf.blp
  // stays behind since it is no companion of the model, while the exit status is 0 because the
  // refused models elsewhere in the tree are not touched.
  EXPECT_EQ(below("pack"), (std::set<std::string>{"wolf.m2", "wolf00.skin", "wolf01.skin",
                                                  "wolf0060-00.anim", "WOLF0123-01.ANIM"}));
  expectPackOf("pack", "data/creature/wolf", {"wolf.m2", "wolf00.skin", "wolf01.skin"});
  // A refused model brings nothing.
  runResult refused = batch({"--into", "pack2", native("data/creature/broken/broken.m2")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(below("pack2").empty());
}

TEST_F(Pack, RelativeKeepsEachPathBelowDir) {
  writeData();
  const std::string abs = (dir / "data").string();
  const struct {
    std::vector<std::string> paths;
    std::string cwd;
    std::set<std::string> tops; // the first names below DIR
    std::string wolf;           // where wolf.m2 lands below DIR, "" when nowhere
  } cases[] = {
      {{"data/creature/bear", "data/creature/wolf"}, ".", {"data"}, "data/creature/wolf/wolf.m2"},
      {{"data/./creature/wolf"}, ".", {"creature"}, "creature/wolf/wolf.m2"},
      {{abs + "/./creature/wolf"}, ".", {"creature"}, "creature/wolf/wolf.m2"},
      {{"../data/./world", "../data/creature/wolf/wolf.m2"},
       "sub",
       {"world", "data"},
       "data/creature/wolf/wolf.m2"},
      {{"./data/creature/wolf"}, ".", {"data"}, "data/creature/wolf/wolf.m2"},
      // An inner .. takes away the name before it: the files land where the path says.
      {{"data/creature/bear/../wolf"}, ".", {"data"}, "data/creature/wolf/wolf.m2"},
      {{"data/creature/bear/../wolf/wolf.m2"}, ".", {"data"}, "data/creature/wolf/wolf.m2"},
      {{"data/./creature/bear/../../creature/wolf"}, ".", {"creature"}, "creature/wolf/wolf.m2"},
      {{"../data/world/../creature/wolf"}, "sub", {"data"}, "data/creature/wolf/wolf.m2"},
  };
  // Has to exist before a case can use it as its working directory.
  fs::create_directories(dir / "sub");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    // Names left by the case before would end up in tops and spoil the comparison.
    fs::remove_all(dir / "pack");
    // The output folder is given relative to the case's working directory, so a run from sub needs
    // "../pack" to reach the same place.
    std::vector<std::string> args = {"-R", "--into", c.cwd == "." ? "pack" : "../pack"};
    for (const std::string& p : c.paths) args.push_back(native(p));
    testing::runOptions o;
    o.cwd = (dir / c.cwd).string();
    runResult r = testing::runBatch(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> tops;
    // Takes the name up to the first slash: "creature/wolf/wolf.m2" gives "creature". A file
    // directly in pack has no slash, and find's npos then keeps its whole name.
    for (const std::string& f : below("pack")) tops.insert(f.substr(0, f.find('/')));
    EXPECT_EQ(tops, c.tops);
    EXPECT_TRUE(exists("pack/" + c.wolf)) << c.wolf;
  }
  // An absolute PATH with no /./ keeps its whole path, less the leading /.
  fs::remove_all(dir / "pack");
  runResult r = batch({"-R", "--into", "pack", native(abs + "/world")});
  EXPECT_EQ(r.status, 0) << r.err;
  // (On Windows relative_path() also leaves out the drive, which is never kept either.)
  std::string kept = fs::path(abs).relative_path().generic_string();
  EXPECT_TRUE(exists("pack/" + kept + "/world/tex/ground.blp")) << kept;
}

// Under -R, a PATH whose .. climbs above the start of its kept part is
// refused in one line before anything is written, with --into and --mpq
// alike; without -R the same PATH is an input as any other.
TEST_F(Pack, RelativeRefusesADotDotThatClimbsAboveTheKeptPart) {
  writeData();
  // From data/creature, the folder data/creature/wolf by a path that climbs.
  const std::string climbs = native("wolf/../../creature/wolf");
  // Counting depth from the start of the kept part, "wolf/../../creature/wolf" goes 1, 0, -1 and
  // is refused at the second dot-dot. In the third case the part after /./ begins with a dot-dot
  // and goes below zero at once; the one before the mark does not count. The second case puts the
  // acceptable PATH "bear" first, to show that nothing is written for it either.
  const std::vector<std::vector<std::string>> cases = {
      {"-R", "--into", native("../../pack"), climbs},
      {"-R", "--delete", "--into", native("../../pack"), "bear", climbs},
      {"-R", "--into", native("../../pack"), native("../creature/./../creature/wolf")},
      {"-R", "--mpq", native("../../patch.MPQ"), climbs},
      {"-R", "--json", "--mpq", native("../../patch.MPQ"), native("./wolf/./../../x/wolf.m2")},
  };
  testing::runOptions o;
  // Two levels below the test's folder, so "../../pack" is the same folder that exists("pack")
  // looks at.
  o.cwd = (dir / "data" / "creature").string();
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    runResult r = testing::runBatch(args, o);
    EXPECT_EQ(r.status, 2);
    // Compares the whole of stderr, so a second message or a rewritten spelling of the PATH would
    // fail.
    EXPECT_EQ(r.err, "m2lk-batch: " + args.back() +
                         ": with -R, a .. in it climbs above the start of the part kept\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("pack")) << "nothing written";
    EXPECT_FALSE(exists("patch.MPQ")) << "nothing written";
  }
  runResult plain = testing::runBatch({"--into", native("../../pack"), climbs}, o);
  // Succeeds because the same folder is walked as usual and its files land directly in DIR,
  // whatever dots the PATH holds.
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(exists("pack/wolf.m2"));
}

// The archive's names follow the same rule as --into's paths.
TEST_F(Pack, RelativeArchiveNamesResolveAnInnerDotDot) {
  writeData();
  // A dry run prints the archive's names one to a line, so the naming rule can be checked without
  // reading an archive. The second PATH is a single file, yet bear00.skin is expected with it as
  // its companion.
  runResult r = batch({"-n", "-R", "--mpq", "patch.MPQ", native("data/creature/bear/../wolf"),
                       native("data/creature/old/../bear/bear.m2")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  for (const std::string& line : lines(r.out)) names.insert(line);
  EXPECT_EQ(names,
            (std::set<std::string>{
                "data\\creature\\wolf\\wolf.m2", "data\\creature\\wolf\\wolf00.skin",
                "data\\creature\\wolf\\wolf01.skin", "data\\creature\\wolf\\wolf0060-00.anim",
                "data\\creature\\wolf\\WOLF0123-01.ANIM", "data\\creature\\wolf\\wolf.blp",
                "data\\creature\\bear\\bear.m2", "data\\creature\\bear\\bear00.skin"}));
}

TEST_F(Pack, DeleteRemovesOnlyWhatNoInputMapsTo) {
  writeData();
  // Shared by the first run and the --delete runs, so all of them have the same exclusions and the
  // same places below pack.
  const std::vector<std::string> run = {"-R",
                                        "--into",
                                        "pack",
                                        "--exclude",
                                        "*.psd",
                                        native("data/./creature"),
                                        native("data/./world")};
  // Status 1 comes from the refused models alone. It is asserted because everything after it
  // relies on a filled pack.
  ASSERT_EQ(batch(run).status, 1);
  std::set<std::string> before = below("pack");
  // Inputs removed since; files in DIR of no input, one excluded, one
  // outside the places the PATHs map to.
  fs::remove(pathOf("data/world/tex/ground.blp"));
  // With both textures gone, pack/world/tex has no file left that an input maps to, so the folder
  // itself has to go, while pack/world stays as the place of a PATH.
  fs::remove(pathOf("data/world/tex/empty.blp"));
  fs::remove(pathOf("data/creature/wolf/wolf01.skin"));
  write("pack/creature/wolf/stray.txt", text("no input"));
  write("pack/creature/gone/deep/old.m2", text("no input"));
  write("pack/creature/wolf/work.psd", text("excluded: kept"));
  write("pack/elsewhere/x.txt", text("outside the places"));
  std::vector<std::string> args = run;
  args.insert(args.begin(), {"--delete", "-n"});
  runResult dry = batch(args);
  EXPECT_EQ(dry.status, 1) << dry.err; // the refused models, as a run says
  std::set<std::string> listed;
  // "deleting " is nine characters long, so substr(9) leaves the path.
  for (const std::string& line : lines(dry.out))
    if (startsWith(line, "deleting ")) listed.insert(line.substr(9));
  // Folders are listed as well as files: "gone" and "deep" come up on their own lines because
  // nothing in them remains. work.psd and elsewhere/x.txt must not appear.
  const std::set<std::string> gone = {native("pack/creature/gone"),
                                      native("pack/creature/gone/deep"),
                                      native("pack/creature/gone/deep/old.m2"),
                                      native("pack/creature/wolf/stray.txt"),
                                      native("pack/creature/wolf/wolf01.skin"),
                                      native("pack/world/tex"),
                                      native("pack/world/tex/empty.blp"),
                                      native("pack/world/tex/ground.blp")};
  EXPECT_EQ(listed, gone) << dry.out;
  EXPECT_TRUE(exists("pack/world/tex/ground.blp")) << "a dry run removes nothing";

  // Turns the same command into the real run, so it must delete exactly what the dry run listed.
  // The erase needs "-n" to be present, which the insert above ensures.
  args.erase(std::find(args.begin(), args.end(), "-n"));
  args.insert(args.begin(), "--json");
  runResult r = batch(args);
  // Refused models do not hold back the deletion; they only show in the exit status.
  EXPECT_EQ(r.status, 1);
  std::set<std::string> deleted;
  for (const std::string& line : lines(r.out))
    if (line.find("\"status\":\"deleted\"") != std::string::npos) {
      EXPECT_TRUE(startsWith(line, "{\"input\":null,\"output\":\"")) << line;
      // The key with its quotes, colon and opening quote is ten characters, so at points to the
      // first character of the path. The next quote ends it, which holds as no path here contains
      // a quote.
      std::size_t at = line.find("\"output\":\"") + 10;
      deleted.insert(line.substr(at, line.find('"', at) - at));
    }
  std::set<std::string> want;
  for (std::string g : gone) {
#ifdef _WIN32
    std::string escaped;
    // The path is cut out of the JSON line without unescaping it, so on Windows the expected one
    // needs its backslashes doubled too.
    for (char c : g) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    g = escaped;
#endif
    want.insert(g);
  }
  EXPECT_EQ(deleted, want) << r.out;
  std::set<std::string> after = below("pack");
  EXPECT_EQ(after.count("creature/wolf/work.psd"), 1u);
  EXPECT_EQ(after.count("elsewhere/x.txt"), 1u);
  EXPECT_FALSE(exists("pack/world/tex"));
  EXPECT_TRUE(exists("pack/world")) << "a place a PATH maps to is never removed";
  // Whatever the first run wrote must still be there, except the outputs of the three inputs
  // removed above.
  for (const std::string& f : before) {
    if (!endsWith(f, "ground.blp") && !endsWith(f, "empty.blp") && !endsWith(f, "wolf01.skin")) {
      EXPECT_EQ(after.count(f), 1u) << f;
    }
  }
  EXPECT_TRUE(exists("data/creature/wolf/wolf.m2")) << "never an input";
}

TEST_F(Pack, ExcludedFilesAndFoldersAreNoInputs) {
  writeData();
  runResult r = batch({"--into", "pack", "--exclude", "*.blp", "--exclude", "bear/", "--exclude",
                       "wolf/*.ANIM", "--exclude", "/creature/old", "--exclude", "broken*",
                       "--exclude", "notes.m2", "data"});
  // An excluded model is never judged, so the three that would be refused cause no failure.
  EXPECT_EQ(r.status, 0) << r.err << "(the refused models are left out)";
  EXPECT_EQ(below("pack"),
            (std::set<std::string>{"creature/wolf/wolf.m2", "creature/wolf/wolf00.skin",
                                   "creature/wolf/wolf01.skin", "creature/wolf/wolf0060-00.anim"}));
}

TEST_F(Pack, CompanionSkinsAreFoundInAnyCase) {
  model("Tiger.M2");
  skin("TIGER00.SKIN");
  skin("tiger01.Skin", 4);
  // The single-model program is held to the same rule first: given just the model, it has to find
  // both skins and write each beside its input, with _lk after the name as spelled.
  runResult m = testing::runM2lk({"Tiger.M2"}, [&] {
    testing::runOptions o;
    o.cwd = dir.string();
    return o;
  }());
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(lkSkinMismatch(read("TIGER00.SKIN"), read("TIGER00.SKIN_lk")), "");
  EXPECT_EQ(lkSkinMismatch(read("tiger01.Skin"), read("tiger01.Skin_lk")), "");
  // Clears the outputs just checked; otherwise the existence check after the next run would pass
  // on leftovers.
  for (const std::string& f : files())
    if (endsWith(f, "_lk")) fs::remove(pathOf(f));
  runResult beside = batch({"."});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(exists("TIGER00.SKIN_lk") && exists("tiger01.Skin_lk"));
  runResult into = batch({"--into", "pack", "Tiger.M2"});
  EXPECT_EQ(into.status, 0) << into.err;
  // Looked up under the skin's own spelling: the pack keeps each name's case and does not adapt it
  // to the model's.
  EXPECT_EQ(lkSkinMismatch(read("TIGER00.SKIN"), read("pack/TIGER00.SKIN")), "");
  EXPECT_EQ(lkSkinMismatch(read("tiger01.Skin"), read("pack/tiger01.Skin")), "");
}

// A companion skin with a copy of it in another case beside it (W00.SKIN
// beside w00.skin): the companion is the file of the exact name, or where
// no file has it, the first of its name in another case in name order; the
// other copy is a failure of its own, never a model's skin and never packed
// raw in the skin's place (an archive takes both names as one), beside a
// refused model too. Under --into and --mpq alike; the rest is written.
TEST_F(Pack, ACaseVariantOfACompanionSkinIsAFailureOfItsOwn) {
  const struct {
    std::string label;
    std::uint32_t version;
    std::string model, companion, variant;
  } cases[] = {
      {"beside the exact name", kCataVersion, "w.m2", "w00.skin", "W00.SKIN"},
      {"where no file has the exact name", kCataVersion, "Tiger.M2", "TIGER00.SKIN",
       "tiger00.SKIN"},
      {"beside a refused model", 260, "w.m2", "w00.skin", "W00.SKIN"},
  };
  // Two names that differ only in case are one file where the file system
  // ignores case (Windows): no copy in another case can stand beside a skin.
  write("probe/w00.skin", text("one"));
  write("probe/W00.SKIN", text("two"));
  if (std::distance(fs::directory_iterator(pathOf("probe")), fs::directory_iterator()) != 2)
    GTEST_SKIP() << "this file system takes names that differ only in case as one name";
  for (const auto& c : cases) {
    for (bool mpq : {false, true}) {
      SCOPED_TRACE(c.label + (mpq ? ", --mpq" : ", --into"));
      fs::remove_all(pathOf("data"));
      fs::remove_all(pathOf("pack"));
      fs::remove(pathOf("p.MPQ"));
      model("data/c/" + c.model, c.version);
      skin("data/c/" + c.companion, 3);
      skin("data/c/" + c.variant, 4);
      write("data/c/t.blp", text("texture"));
      std::vector<std::string> args = {"--json", "--into", "pack", "data"};
      if (mpq) args = {"--json", "--mpq", "p.MPQ", "data"};
      runResult r = batch(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("m2lk-batch: " + native("data/c/" + c.variant) +
                           ": its name differs only in case from the companion skin " +
                           c.companion + " beside it"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.out.find("\"input\":\"" + native("data/c/" + c.variant) + "\""),
                std::string::npos)
          << r.out;
      // Its output is named as every other file's is: in the archive, by its
      // entry name.
      if (mpq) {
        EXPECT_NE(r.out.find("\"output\":\"c\\\\" + c.variant + "\""), std::string::npos) << r.out;
      }
      const bool converted = c.version == kCataVersion;
      std::map<std::string, bytes> shipped;
      if (!mpq) {
        for (const std::string& f : files())
          if (startsWith(f, "pack/")) shipped[f.substr(5)] = read(f);
      } else {
        EXPECT_NE(r.out.find("\"kind\":\"archive\",\"status\":\"written\""), std::string::npos)
            << r.out;
        archiveContents a = readArchive(at("p.MPQ"));
        ASSERT_EQ(a.reason, "");
        const bytes whole = read("p.MPQ");
        for (const archiveEntry& e : a.entries) {
          std::string name = e.name;
          std::replace(name.begin(), name.end(), '\\', '/');
          shipped[name] =
              bytes(whole.begin() + static_cast<std::ptrdiff_t>(mpq::fieldsOf(e.carried).offset),
                    whole.begin() + static_cast<std::ptrdiff_t>(mpq::fieldsOf(e.carried).offset +
                                                                mpq::fieldsOf(e.carried).fileSize));
        }
      }
      std::set<std::string> names;
      for (const auto& [name, content] : shipped) names.insert(name);
      std::set<std::string> expected = {"c/t.blp"};
      if (converted) expected.insert({"c/" + c.model, "c/" + c.companion});
      EXPECT_EQ(names, expected);
      if (converted) {
        EXPECT_EQ(lkSkinMismatch(read("data/c/" + c.companion), shipped["c/" + c.companion]), "");
      }
    }
  }
}

TEST_F(Pack, UpdateCopiesOnlyWhatChanged) {
  writeData();
  ASSERT_EQ(batch({"--into", "pack", "data"}).status, 1);
  runResult again = batch({"-u", "--json", "--into", "pack", "data"});
  // The refused models have no output that could be up to date, so they fail again on an update.
  EXPECT_EQ(again.status, 1);
  for (const std::string& line : lines(again.out))
    EXPECT_TRUE(line.find("\"up-to-date\"") != std::string::npos ||
                line.find("\"failed\"") != std::string::npos)
        << line;
  write("data/world/tex/ground.blp", text("a new ground"));
  // Sets the input's time two seconds past its copy's. Without this, a rewrite so soon after the
  // run could carry a time too close to the copy's to count as newer.
  fs::last_write_time(pathOf("data/world/tex/ground.blp"),
                      fs::last_write_time(pathOf("pack/world/tex/ground.blp")) +
                          std::chrono::seconds(2));
  runResult changed = batch({"-u", "-v", "--into", "pack", "data"});
  // An exact match of the whole output: with -v just the one file written is named, and the files
  // left alone are not.
  EXPECT_EQ(lines(changed.out),
            (std::vector<std::string>{native("data/world/tex/ground.blp") + " -> " +
                                      native("pack/world/tex/ground.blp")}));
  EXPECT_EQ(read("pack/world/tex/ground.blp"), text("a new ground"));
}

} // namespace
} // namespace m2lk

// End-to-end: the built m2lk-batch run over trees in a temporary directory.
#include "fixture.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#ifdef _WIN32
#include "common/native_path.h"

#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using testing::endsWith;
using testing::lines;
using testing::native;
using testing::runBatch;
using testing::runResult;
using testing::startsWith;

// Marks an older output. The models and skins these tests convert are far longer than three bytes,
// so an output that still reads as kOld was not replaced.
const bytes kOld = {'o', 'l', 'd'};

// Runs the program with the temporary tree as its working folder, so that arguments, paths in
// messages and the names from files() are all relative to the same root. Tests build a tree with
// model and skin, run batch, then compare the file list and the converted contents.
class Batch : public testing::treeTest {
protected:
  // The terminal flag is off by default because a successful run without a terminal is expected to
  // leave standard error empty, which many tests check.
  runResult batch(const std::vector<std::string>& args, bool terminal = false) const {
    testing::runOptions o;
    o.cwd = dir.string();
    o.terminal = terminal;
    return runBatch(args, o);
  }
  // The defaults give a 3000-byte model with two cameras; a test that extends the file afterwards
  // often asks for 400 bytes and no cameras.
  void model(const std::string& name, std::size_t size = 3000, std::int32_t cameras = 2) const {
    write(name, buildModel(modelWithCamerasAtEnd(size, cameras)));
  }
  // The two counts passed on differ by one, so the default gives 3 and 4.
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, buildSkin(wellFormedSkin(records, records + 1)));
  }
  // Checks that every output in the tree is the conversion of its input.
  void expectOutputsRight() const {
    // Outputs are found by their suffix, so an output that is missing altogether goes unnoticed
    // here. Tests pair this check with exists or with a comparison of the whole file list.
    for (const std::string& f : files()) {
      if (!endsWith(f, "_lk")) continue;
      // Drops the three characters of "_lk": "beasts/bear/bear.M2_lk" gives "beasts/bear/bear.M2".
      std::string in = f.substr(0, f.size() - 3);
      bytes input = read(in), output = read(f);
      // An output with no input has nothing to be compared with. One that still equals kOld is
      // skipped, not failed, so this check does not tell whether it was replaced.
      if (!exists(in) || output == kOld) continue; // an output left alone

      // Everything that does not end in ".skin" is compared as a model, which also covers an input
      // such as odd.mdl. An empty string means that the pair agrees.
      std::string why =
          endsWith(in, ".skin") ? lkSkinMismatch(input, output) : lkModelMismatch(input, output);
      EXPECT_EQ(why, "") << f;
    }
  }
  // A tree that shows each rule of the walk.
  void writeTree() const {
    // wolf.m2 has two skins. A skin's name is the model's name less its last three bytes, plus a
    // number and ".skin": wolf.m2 gives wolf00.skin and wolf01.skin.
    model("wolf.m2");
    skin("wolf00.skin");
    skin("wolf01.skin");
    model("beasts/bear/bear.M2", 5000, 3); // any case of the letters
    skin("beasts/bear/bear00.skin");
    // A model with no cameras and no skin is still a valid input.
    model("beasts/bear/cub/cub.m2", 400, 0);
    write("beasts/bear/bear.M2_lk", kOld);  // an older output: replaced
    write("beasts/bear/old.m2_lk", kOld);   // an output with no input: never an input
    write("beasts/notes.txt", {'h', 'i'});  // not a model
    write("beasts/bear/bear.m2.bak", kOld); // not a model either
  }
};

// Compares the complete file list after the run, so an output too many fails the test just as a
// missing one does.
TEST_F(Batch, ConvertsEveryModelInTheTreeWithItsSkins) {
  writeTree();
  runResult r = batch({"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The ten files of writeTree and five new outputs: three for wolf and its skins, one for
  // bear00.skin and one for cub.m2. bear.M2_lk was there before the run.
  std::set<std::string> want = {"wolf.m2",
                                "wolf.m2_lk",
                                "wolf00.skin",
                                "wolf00.skin_lk",
                                "wolf01.skin",
                                "wolf01.skin_lk",
                                "beasts/bear/bear.M2",
                                "beasts/bear/bear.M2_lk",
                                "beasts/bear/bear00.skin",
                                "beasts/bear/bear00.skin_lk",
                                "beasts/bear/cub/cub.m2",
                                "beasts/bear/cub/cub.m2_lk",
                                "beasts/bear/old.m2_lk",
                                "beasts/notes.txt",
                                "beasts/bear/bear.m2.bak"};
  // An exact match also rules out a leftover temporary file, a notes.txt_lk and an old.m2_lk_lk.
  EXPECT_EQ(files(), want);
  expectOutputsRight();
  // Checked separately because expectOutputsRight skips an output that has no input.
  EXPECT_EQ(read("beasts/bear/old.m2_lk"), kOld);
}

// A folder is searched for model names, but a file named on the command line is converted whatever
// its extension.
TEST_F(Batch, AFileArgumentIsAModelWhateverItsName) {
  model("odd.mdl");
  // "odd.mdl" less three bytes is "odd.", and "00.skin" after it gives "odd.00.skin", with the dot
  // kept.
  skin("odd.00.skin"); // the name less three bytes, as m2lk forms it
  // Lies next to the argument but is not named, so it must stay unconverted.
  model("wolf.m2");
  runResult r = batch({"odd.mdl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("odd.mdl_lk"));
  EXPECT_TRUE(exists("odd.00.skin_lk"));
  EXPECT_FALSE(exists("wolf.m2_lk"));
  expectOutputsRight();
}

TEST_F(Batch, BadFilesAndMissingPathsAreReportedAndTheRestConverted) {
  writeTree();
  // Two cameras of 116 bytes take 232 bytes; from offset 900 they would end at 1132, past the 1000
  // bytes of the file.
  write("beasts/broken.m2", buildModel({1000, 2, 900})); // camera table outside the file
  model("beasts/torn.m2");
  // A 100-byte file with one record of each kind from offset 48 leaves 52 bytes for both, which is
  // too few.
  write("beasts/torn00.skin", buildSkin({100, 1, 48, 1})); // records past the end
  write("beasts/torn00.skin_lk", kOld);
  // The missing path comes first, so the test also shows that an early failure does not stop the
  // paths after it.
  runResult r = batch({"nothing-here", "."});
  EXPECT_EQ(r.status, 1);
  // make_preferred turns "a/b" into "a\b" on Windows, and the character at index 1 is then the
  // separator the messages use.
  std::string sep = fs::path("a/b").make_preferred().string().substr(1, 1);
  // Sets make the comparison independent of the order in which the failures are reported.
  std::set<std::string> lines;
  // Splits at newlines; end is set in the loop's condition, and text after the last newline would
  // be left out.
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.insert(r.err.substr(at, end - at));
  std::set<std::string> want = {
      "m2lk-batch: nothing-here: no such file or directory",
      "m2lk-batch: ." + sep + "beasts" + sep +
          "broken.m2: camera table (2 cameras of 116 bytes at offset 900) does not lie within "
          "the file's 1000 bytes: the model header is damaged, or the file cut short",
      "m2lk-batch: ." + sep + "beasts" + sep +
          "torn00.skin: 1 submesh and 1 texture-unit records from offset 48 run past the end of "
          "the file's 100 bytes"};
  // Equality also demands that no other message was printed.
  EXPECT_EQ(lines, want) << r.err;
  EXPECT_FALSE(exists("beasts/broken.m2_lk"));
  // A skin that is refused leaves its older output as it was.
  EXPECT_EQ(read("beasts/torn00.skin_lk"), kOld);
  // The model is converted although its skin is refused: the two succeed or fail separately.
  EXPECT_TRUE(exists("beasts/torn.m2_lk"));
  EXPECT_TRUE(exists("wolf00.skin_lk"));
  EXPECT_TRUE(exists("beasts/bear/cub/cub.m2_lk"));
  expectOutputsRight();
}

// Converts one tree twice, first with one job and then with eight, and requires the same names and
// the same bytes.
TEST_F(Batch, OutputsAreTheSameSequentiallyAndInParallel) {
  // Forty models of varied shape in five folders. For i = 5 the model is set0/m5/x.m2 with 2250
  // bytes and one camera, and its two skins are built from 5 and 6 records.
  for (int i = 0; i < 40; ++i) {
    std::string d = "set" + std::to_string(i % 5) + "/m" + std::to_string(i);
    model(d + "/x.m2", 2000 + 50 * static_cast<std::size_t>(i), i % 4);
    for (int s = 0; s < i % 3; ++s) skin(d + "/x0" + std::to_string(s) + ".skin", i + s);
  }
  // Fatal, because without a good first run there is nothing to compare the second with.
  ASSERT_EQ(batch({"-j", "1", "."}).status, 0);
  std::set<std::string> sequential = files();
  std::vector<bytes> first;
  // Reads each output and then removes it, so that the second run starts from the inputs alone.
  // The loop goes over the saved set, which the removals do not change.
  for (const std::string& f : sequential)
    if (endsWith(f, "_lk")) first.push_back(read(f)), fs::remove(dir / f);
  runResult r = batch({"-j8", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  // Must hold before the contents are compared: both lists are filled in the sorted order of the
  // set, so equal names put the same file at the same index.
  EXPECT_EQ(files(), sequential);
  std::vector<bytes> second;
  for (const std::string& f : files())
    if (endsWith(f, "_lk")) second.push_back(read(f));
  EXPECT_EQ(first, second);
  expectOutputsRight();
}

// Each case gives the arguments, the exit status, the start of the text and the stream it belongs
// on. wolf.m2 exists, so a run that wrongly went ahead would leave an output behind.
TEST_F(Batch, CommandLineMistakesGetUsageAndStatus2) {
  model("wolf.m2");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says; // the start of what it prints
    bool onStdout;
  } cases[] = {
      {{"--help"}, 0, "usage: m2lk-batch [OPTION]... [--] PATH...", true},
      {{"--version"}, 0, "m2lk-batch 1.", true},
      {{}, 2, "m2lk-batch: no PATH to convert\nusage: m2lk-batch", false},
      {{"--fast", "wolf.m2"}, 2, "m2lk-batch: unknown option --fast\nusage:", false},
      {{"-j", "0", "wolf.m2"}, 2, "m2lk-batch: -j takes a number", false},
      {{"-j", "many", "wolf.m2"}, 2, "m2lk-batch: -j takes a number", false},
      {{"wolf.m2", "-j"}, 2, "m2lk-batch: -j takes a number", false},
      {{"wolf.m2", "--into"}, 2, "m2lk-batch: --into takes a folder", false},
      {{"--into=", "wolf.m2"}, 2, "m2lk-batch: --into takes a folder", false},
      {{"-R", "wolf.m2"}, 2, "m2lk-batch: --relative takes --into or --mpq", false},
      {{"--into", "wolf.m2", "wolf.m2"},
       2,
       "m2lk-batch: wolf.m2: not a folder, which --into takes",
       false},
  };
  // In the last row the first wolf.m2 is the value of --into and the second is the path to
  // convert.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string& text = c.onStdout ? r.out : r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
    // The other stream must stay empty: answers go to standard output and mistakes to standard
    // error.
    EXPECT_EQ(c.onStdout ? r.err : r.out, "");
  }
  EXPECT_FALSE(exists("wolf.m2_lk")) << "no mistaken command line converts anything";
  // After "--", a name that looks like an option is a path.
  model("-j.m2");
  // Without "--" the same argument would be read as -j with the value ".m2".
  runResult r = batch({"--", "-j.m2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("-j.m2_lk"));
}

// The walk takes folder names as UTF-8 bytes on every platform (on Windows
// by the program's manifest and its wide-character listing).
TEST_F(Batch, WalksFoldersWithNonAsciiNames) {
  // A hex escape takes in every hex digit that follows it, so take care when changing the letters
  // after one; here "r", "/" and the closing quote end them.
  const std::string folder = "d\xC3\xAFr \xE7\x8B\xBC/sub \xC3\xA9"; // "dïr 狼/sub é"
  model(folder + "/wolf.m2");
  skin(folder + "/wolf00.skin");
  runResult r = batch({"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The two cameras add 200 bytes to the model's 3000.
  EXPECT_EQ(read(folder + "/wolf.m2_lk").size(), 3200u);
  EXPECT_TRUE(exists(folder + "/wolf00.skin_lk"));
  expectOutputsRight();
}

#ifdef _WIN32
// The pattern stands for names in one folder, so sub/deer.m2 stays unconverted.
TEST_F(Batch, AWildcardConvertsEveryMatch) {
  for (const char* name : {"bear", "wolf", "fox"}) model(std::string(name) + ".m2");
  model("sub/deer.m2");
  runResult r = batch({"*.m2"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"bear", "wolf", "fox"})
    EXPECT_TRUE(exists(std::string(name) + ".m2_lk")) << name;
  EXPECT_FALSE(exists("sub/deer.m2_lk"));
}

// Paths past the classic 260-character limit, created, listed, renamed and
// removed through the same conversion as the programs use.
void writeLong(const std::string& path, const bytes& b) {
  // The wide-character call takes the path in the form nativePath gives it, so neither the length
  // nor non-ASCII letters stand in the way.
  std::FILE* f = _wfopen(nativePath(path).c_str(), L"wb");
  // A fatal assertion needs a function that returns void, and it leaves this helper, not the test
  // that called it.
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}
// A file that cannot be opened reads as empty, so a missing output shows up as a mismatch in the
// caller.
bytes readLong(const std::string& path) {
  bytes b;
  std::FILE* f = _wfopen(nativePath(path).c_str(), L"rb");
  if (!f) return b;
  // c is an int so that the byte 0xFF stays distinct from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return b;
}
// Returns the names of files and folders alike, sorted because the system promises no order; a
// folder that cannot be listed gives an empty result.
std::vector<std::string> listLong(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(nativePath(dir + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already delivered the first entry, so the body runs before the next one is
  // asked for.
  do {
    std::string name = fromNative(data.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Batch, PathsLongerThanTheClassicLimitConvert) {
  std::string deep = dir.string();
  std::string relative = ".";
  // Each part is 48 characters and a separator, so seven levels add 343 and pass the limit
  // wherever the temporary directory lies. Each folder is created before the one inside it.
  for (int i = 0; i < 7; ++i) {
    std::string part = "folder-" + std::to_string(i) + std::string(40, 'x');
    deep += "\\" + part;
    relative += "\\" + part;
    ASSERT_TRUE(CreateDirectoryW(nativePath(deep).c_str(), nullptr)) << deep;
  }
  ASSERT_GT(deep.size(), 300u);
  for (const char* name : {"wolf", "bear"}) {
    writeLong(deep + "\\" + name + ".m2", buildModel(modelWithCamerasAtEnd(3000, 2)));
    writeLong(deep + "\\" + name + "00.skin", buildSkin(wellFormedSkin(3, 4)));
  }
  // One model is converted first by its relative path; the batch run then meets the same folder
  // with wolf.m2_lk already in it.
  runResult single = run({relative + "\\wolf.m2"});
  EXPECT_EQ(single.status, 0) << single.err;
  runResult r = batch({"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listLong(deep),
            (std::vector<std::string>{"bear.m2", "bear.m2_lk", "bear00.skin", "bear00.skin_lk",
                                      "wolf.m2", "wolf.m2_lk", "wolf00.skin", "wolf00.skin_lk"}));
  for (const char* name : {"wolf", "bear"}) {
    std::string base = deep + "\\" + name;
    EXPECT_EQ(lkModelMismatch(readLong(base + ".m2"), readLong(base + ".m2_lk")), "") << name;
    EXPECT_EQ(lkSkinMismatch(readLong(base + "00.skin"), readLong(base + "00.skin_lk")), "");
  }
  // A failure there (a folder where the output goes) leaves no temporary file.
  ASSERT_TRUE(DeleteFileW(nativePath(deep + "\\wolf.m2_lk").c_str()));
  // A folder now holds the output's name, so the finished file cannot be put in its place.
  ASSERT_TRUE(CreateDirectoryW(nativePath(deep + "\\wolf.m2_lk").c_str(), nullptr));
  runResult refused = run({relative + "\\wolf.m2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot replace: it is a directory"), std::string::npos)
      << refused.err;
  // Four inputs, the three outputs that remain and the folder wolf.m2_lk make eight.
  EXPECT_EQ(listLong(deep).size(), 8u) << "no temporary file is left";
  // Leave a tree the test's own clean-up can remove.
  RemoveDirectoryW(nativePath(deep + "\\wolf.m2_lk").c_str());
  for (const std::string& name : listLong(deep))
    DeleteFileW(nativePath(deep + "\\" + name).c_str());
  // Removes the deepest folder first, since RemoveDirectoryW takes only empty ones, then cuts the
  // last component off; it stops at the test's own directory.
  for (std::string d = deep; d.size() > dir.string().size(); d.resize(d.rfind('\\')))
    RemoveDirectoryW(nativePath(d).c_str());
}

// Under --into as well: the folders made below DIR, the outputs written and
// renamed there, and the walk of DIR for leftovers, at any length.
TEST_F(Batch, IntoPathsLongerThanTheClassicLimit) {
  std::string deep = dir.string() + "\\src", relative = "src";
  ASSERT_TRUE(CreateDirectoryW(nativePath(deep).c_str(), nullptr));
  for (int i = 0; i < 6; ++i) {
    // The accented letter takes two bytes, so a part is 51 bytes and a separator, and six of them
    // add 312.
    std::string part = "folder-\xC3\xA9-" + std::to_string(i) + std::string(40, 'x');
    deep += "\\" + part;
    relative += "\\" + part;
    ASSERT_TRUE(CreateDirectoryW(nativePath(deep).c_str(), nullptr)) << deep;
  }
  writeLong(deep + "\\wolf.m2", buildModel(modelWithCamerasAtEnd(3000, 2)));
  writeLong(deep + "\\wolf00.skin", buildSkin(wellFormedSkin(3, 4)));
  // Dropping "src" from the relative path gives the place below pack: the contents of the source
  // folder go there without the folder's own name.
  std::string packed = dir.string() + "\\pack" + relative.substr(3);
  ASSERT_GT(packed.size(), 300u);
  for (int pass = 0; pass < 2; ++pass) { // the second over an existing DIR
    runResult r = batch({"--into", "pack", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Under --into the outputs keep the names of their inputs, with no "_lk", and the second pass
    // must leave the same two files.
    EXPECT_EQ(listLong(packed), (std::vector<std::string>{"wolf.m2", "wolf00.skin"}));
    EXPECT_EQ(lkModelMismatch(readLong(deep + "\\wolf.m2"), readLong(packed + "\\wolf.m2")), "");
    EXPECT_EQ(lkSkinMismatch(readLong(deep + "\\wolf00.skin"), readLong(packed + "\\wolf00.skin")),
              "");
  }
  // Leave a tree the test's own clean-up can remove.
  for (const std::string& top : {deep, packed}) {
    for (const std::string& name : listLong(top))
      DeleteFileW(nativePath(top + "\\" + name).c_str());
    for (std::string d = top; d.size() > dir.string().size(); d.resize(d.rfind('\\')))
      RemoveDirectoryW(nativePath(d).c_str());
  }
}
#endif

#ifndef _WIN32
TEST_F(Batch, SymlinkedFilesAreTakenAndSymlinkedFoldersNotFollowed) {
  model("real/wolf.m2");
  skin("real/wolf00.skin");
  model("elsewhere/bear.m2");
  fs::create_directories(dir / "tree");
  // A relative link target is resolved from the folder that holds the link, here tree.
  fs::create_symlink("../elsewhere/bear.m2", dir / "tree/bear.m2");
  fs::create_symlink("..", dir / "tree/loop");      // a loop
  fs::create_symlink("..", dir / "tree/loop.m2");   // a loop named like a model
  fs::create_symlink("../real", dir / "tree/real"); // a folder reached another way
  // Status 0 shows that loop.m2, a link to a folder, is not reported as a damaged model.
  runResult r = batch({"tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists("tree/bear.m2_lk"));
  // The output belongs beside the link, not beside the file it points to.
  EXPECT_FALSE(exists("elsewhere/bear.m2_lk"));
  EXPECT_FALSE(exists("real/wolf.m2_lk"));
  expectOutputsRight();
}

// On a terminal the run shows its progress and ends with a summary; that
// summary also shows that nothing reached twice was converted twice.
TEST_F(Batch, ShowsProgressAndASummaryOnATerminalOnly) {
  writeTree();
  // Needs a file system that tells upper and lower case apart; otherwise this would be wolf.m2
  // again and the count below would be one less.
  model("wolf.M2"); // shares wolf00.skin and wolf01.skin with wolf.m2
  write("beasts/bad.m2", buildModel({100, 0, 0}));
  // The tree given twice, and a model in it once more.
  runResult r = batch({".", "beasts", "wolf.m2"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("m2lk-batch: ./beasts/bad.m2: too short: 100 bytes"), std::string::npos)
      << r.err;
  // The models are wolf.m2, wolf.M2, bear.M2 and cub.m2; the skins are the two of wolf and the one
  // of bear. The carriage return puts the summary over the progress line.
  EXPECT_NE(r.err.find("\rconverted 4 models and 3 skins ("), std::string::npos) << r.err;
  // A terminal may turn a newline into a carriage return and a newline, so both endings are
  // accepted.
  EXPECT_TRUE(endsWith(r.err, ", 1 failed\r\n") || endsWith(r.err, ", 1 failed\n")) << r.err;

  fs::remove(dir / "beasts/bad.m2");
  runResult quiet = batch({"."});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "") << "not a terminal: a run that succeeds prints nothing";
}

// Six files of 160 MiB, converted one at a time, keep the run going long enough for progress to
// appear; together they are the 960 MiB of the summary.
TEST_F(Batch, ProgressIsRedrawnWhileALongRunGoesOn) {
  for (int i = 0; i < 6; ++i) {
    std::string name = "big" + std::to_string(i) + ".m2";
    model(name, 400, 0);
    fs::resize_file(dir / name, std::uintmax_t{160} << 20); // sparse, slow enough to copy
  }
  runResult r = batch({"-j", "1", "."}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\rm2lk-batch: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/6 models, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rconverted 6 models and 0 skins (960.0 MiB)"), std::string::npos) << r.err;
}

// The parameter is the number of the signal to send.
class Interrupted : public Batch, public ::testing::WithParamInterface<int> {};

// Sent in the middle of a run, the signal ends it: no temporary file is left,
// and every output there is whole (older outputs untouched, new ones complete).
TEST_P(Interrupted, BatchLeavesNoTemporaryFileAndOnlyWholeOutputs) {
  const int sig = GetParam();
  for (int i = 0; i < 24; ++i) {
    std::string d = "m";
    d.append(std::to_string(i)).append("/");
    // The camera table lies at the end of the 5000 bytes, and the file is then extended to 48 MiB,
    // so the table stays within it.
    model(d + "x.m2", 5000, 3);
    fs::resize_file(dir / (d + "x.m2"), std::uintmax_t{48} << 20);
    skin(d + "x00.skin");
    write(d + "x.m2_lk", kOld);
  }
  testing::runOptions o;
  o.cwd = dir.string();
  testing::started s = testing::startProgram(testing::batchExe(), {"-j", "4", "."}, o);
  // Waits until the run has begun to write; a signal sent before that would not test the removal
  // of temporary files.
  ASSERT_TRUE(testing::waitUntilWriting(s, dir.string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  kill(static_cast<pid_t>(s.pid), sig);
  runResult r = testing::finishProgram(s);
  EXPECT_EQ(r.signal, sig) << "it dies of the signal, as a shell shows by 128 + the signal";
  int converted = 0;
  for (const std::string& f : files()) {
    EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    // An output that differs from kOld was replaced, so it must be a complete conversion of its
    // input.
    if (endsWith(f, ".m2_lk") && read(f) != kOld) {
      ++converted;
      std::string in(f.begin(), f.end() - 3);
      EXPECT_EQ(lkModelMismatch(read(in), read(f)), "") << f;
    }
  }
  EXPECT_LT(converted, 24) << "the run must have been cut short for this test to show anything";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) {
                           return info.param == SIGINT    ? "Int"
                                  : info.param == SIGTERM ? "Term"
                                                          : "Quit";
                         });

#ifdef __linux__
// Killed outright (SIGKILL) at any moment, a run into new outputs, beside
// the inputs or under --into, leaves no named temporary file: each output
// has no name until it is whole, and then its own. Every output a killed run
// left is whole.
TEST_F(Batch, AKilledRunLeavesNoTemporaryFileOfANewOutput) {
  int probe = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0 || ::access("/proc/self/fd", X_OK) != 0)
    GTEST_SKIP() << "this file system (or system) makes no unnamed files";
  ::close(probe);
  // Enough models that a run takes a while, each with a skin.
  const bytes m = buildModel(modelWithCamerasAtEnd(1200, 1));
  const bytes k = buildSkin(wellFormedSkin(3, 4));
  constexpr int kModels = 1500;
  for (int i = 0; i < kModels; ++i) {
    std::string name = "tree/m" + std::to_string(i % 30) + "/x" + std::to_string(i);
    write(name + ".m2", m);
    write(name + "00.skin", k);
  }
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      n += name.find(".m2lk-") != std::string::npos && endsWith(name, ".tmp");
    }
    return n;
  };
  // Where each destination's outputs stand; the model x0's output, whole.
  struct place {
    std::vector<std::string> args;
    std::string sample;
  };
  const std::vector<place> places = {{{"tree"}, "tree/m0/x0.m2_lk"},
                                     {{"--into", "pack", "tree"}, "pack/m0/x0.m2"}};
  auto clean = [&] {
    fs::remove_all(pathOf("pack"));
    for (const std::string& f : files())
      if (endsWith(f, "_lk")) fs::remove(pathOf(f));
  };
  testing::runOptions o;
  o.cwd = dir.string();
  std::mt19937 random(20240611);
  int killed = 0;
  for (const place& p : places) {
    SCOPED_TRACE(p.args.front());
    clean();
    // A whole run, for its outputs and how long one takes here.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(batch(p.args).status, 0);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const bytes whole = read(p.sample);
    for (int round = 0; round < 20; ++round) {
      clean();
      testing::started s = testing::startProgram(testing::batchExe(), p.args, o);
      std::uniform_int_distribution<long long> at(0, took.count());
      std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
      kill(static_cast<pid_t>(s.pid), SIGKILL);
      runResult r = testing::finishProgram(s);
      killed += r.signal == SIGKILL;
      EXPECT_EQ(temporaries(), 0u) << "round " << round;
      if (exists(p.sample)) {
        EXPECT_EQ(read(p.sample), whole) << "round " << round;
      }
    }
  }
  EXPECT_GT(killed, 0) << "no run was cut short, so this test showed nothing";
}
#endif

TEST_F(Batch, AnInterruptedM2lkLeavesItsOlderOutput) {
  model("wolf.m2", 400, 0);
  // One file of 1 GiB keeps the program writing while the signal is sent.
  fs::resize_file(dir / "wolf.m2", std::uintmax_t{1} << 30);
  write("wolf.m2_lk", kOld);
  testing::runOptions o;
  o.cwd = dir.string();
  testing::started s = testing::startProgram(testing::m2lkExe(), {"wolf.m2"}, o);
  ASSERT_TRUE(testing::waitUntilWriting(s, dir.string()));
  kill(static_cast<pid_t>(s.pid), SIGINT);
  runResult r = testing::finishProgram(s);
  EXPECT_EQ(r.signal, SIGINT);
  // The whole list is compared, so a temporary file under any name would show.
  EXPECT_EQ(files(), (std::set<std::string>{"wolf.m2", "wolf.m2_lk"}));
  EXPECT_EQ(read("wolf.m2_lk"), kOld);
}
#endif

} // namespace
} // namespace m2lk

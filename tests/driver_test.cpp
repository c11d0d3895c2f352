// End-to-end: the built m2lk run in a temporary directory, as a user runs it.
#include "fixture.h"
#include "in_memory.h"
#include "model/model.h"
#include "oracle.h"
#include "run.h"
#include "scratch.h"
#include "skin/skin.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using testing::runM2lk;
using testing::runResult;

// The expected output for the file tests is the in-memory conversion of the same input, so a
// comparison with it shows that the path through files agrees with the path through memory.
// Whether the converted bytes are themselves right is left to lkModelMismatch and lkSkinMismatch,
// which the layout test below uses.
bytes convertedModel(const bytes& in) { return convertInMemory(modelFile, in).out; }
bytes convertedSkin(const bytes& in) { return convertInMemory(skinFile, in).out; }

// Ten bytes that are neither a model nor a skin. Reading them back after a run proves that an
// output was left alone, and a real conversion can't be mistaken for them.
const bytes kOld = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};

// File names given to write, read and exists are relative to the scratch directory `dir`, in which
// the program also runs, so the messages it prints carry the same short names. A test that loops
// over cases calls TearDown and SetUp itself to start a case in an empty directory; one that skips
// this works on the files of the round before.
class Driver : public testing::treeTest {
protected:
  // A model with cameras and two well-formed skins.
  void writeWolf() const {
    // Three cameras make the output longer than the input: a converted copy of 100 bytes is
    // appended for each, so 5000 bytes become 5300.
    write("wolf.m2", buildModel(modelWithCamerasAtEnd(5000, 3)));
    // Skins 00 and 01 exist while 02 and 03 don't, so a run on this set also covers companions
    // that are absent.
    write("wolf00.skin", buildSkin(wellFormedSkin(4, 6)));
    write("wolf01.skin", buildSkin(wellFormedSkin(2, 3, 0, 0)));
  }
};

// Used on error output to show that one failure gives one message and that no other file
// complained. The test for an empty string comes first because back() on an empty string is
// undefined.
bool isOneLine(const std::string& s) {
  return !s.empty() && s.back() == '\n' && std::count(s.begin(), s.end(), '\n') == 1;
}

TEST_F(Driver, ConvertsTheModelAndEachSkinThatExistsSilently) {
  writeWolf();
  // The inputs are read before the run, so the later comparisons can tell a changed input from an
  // unchanged one.
  bytes model = read("wolf.m2"), skin0 = read("wolf00.skin"), skin1 = read("wolf01.skin");
  runResult r = run({"wolf.m2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read("wolf.m2_lk"), convertedModel(model));
  EXPECT_EQ(read("wolf00.skin_lk"), convertedSkin(skin0));
  EXPECT_EQ(read("wolf01.skin_lk"), convertedSkin(skin1));
  // The inputs are untouched and nothing else (no temporary file) is left.
  EXPECT_EQ(read("wolf.m2"), model);
  EXPECT_EQ(read("wolf00.skin"), skin0);
  EXPECT_EQ(read("wolf01.skin"), skin1);
  EXPECT_EQ(files(), (std::set<std::string>{"wolf.m2", "wolf.m2_lk", "wolf00.skin",
                                            "wolf00.skin_lk", "wolf01.skin", "wolf01.skin_lk"}));
}

TEST_F(Driver, ReplacesAnOlderOutput) {
  writeWolf();
  // The older outputs are far shorter than the new ones and share no content with them, so an
  // output left in place or only partly rewritten fails the comparison.
  write("wolf.m2_lk", kOld);
  write("wolf00.skin_lk", kOld);
  EXPECT_EQ(run({"wolf.m2"}).status, 0);
  EXPECT_EQ(read("wolf.m2_lk"), convertedModel(read("wolf.m2")));
  EXPECT_EQ(read("wolf00.skin_lk"), convertedSkin(read("wolf00.skin")));
}

// The file layer copies the bytes around the records and converts only the
// records; every layout of records within the file must come out right.
TEST_F(Driver, EveryLayoutOfRecordsConvertsByteForByte) {
  // A shape is the file size, the camera count and the offset of the camera table, whose records
  // take 116 bytes. Three cameras from offset 0 cover 348 bytes and so the whole 304-byte header;
  // two from 0x80 cover bytes 128 to 360 and straddle its end. In the sixth shape 305 + 3 * 116 =
  // 653 is exactly the file size. A count of -1 means no cameras, and the offset beside it, -77,
  // must then not matter.
  const modelShape models[] = {{304, 0, 12345},     // header only
                               {500, -1, -77},      // no cameras
                               {304 + 116, 1, 304}, // the whole body is the camera table
                               {400, 3, 0},         // cameras from offset 0, over the header
                               {700, 2, 0x80},      // cameras over the patched fields
                               {304 + 116 * 3 + 1, 3, 305}, // cameras end at the last byte
                               {1 << 20, 5000, 1000},       // more cameras than one batch holds
                               modelWithCamerasAtEnd(3 << 20, 64)}; // a typical model
  // A shape is the file size, the submesh count, the offset of the records and the count of the
  // second kind of record, which follows the submeshes directly. With 48 bytes for a submesh and
  // 24 for the other, the fifth shape's records fill bytes 8 to 104 of 114, and the sixth's 48 + 3
  // * 24 fill all 120 bytes from offset 0.
  const skinShape skins[] = {wellFormedSkin(3, 5),
                             wellFormedSkin(0, 0),
                             wellFormedSkin(0, 4, 0, 0),
                             wellFormedSkin(4, 0, 8, 0),
                             {8 + 48 + 48 + 10, 1, 8, 2},         // records over the header
                             {120, 1, 0, 3},                      // records from offset 0
                             wellFormedSkin(30000, 70000, 5, 3)}; // several batches
  // The directory is kept between rounds, so from the second model on the run also replaces the
  // output of the round before.
  for (const modelShape& m : models) {
    SCOPED_TRACE("model of " + std::to_string(m.size) + " bytes");
    write("wolf.m2", buildModel(m));
    // A failed run must end the test here: the output of the previous round would still be on disk
    // and would be compared with the wrong input.
    ASSERT_EQ(run({"wolf.m2"}).status, 0);
    EXPECT_EQ(lkModelMismatch(read("wolf.m2"), read("wolf.m2_lk")), "");
  }
  for (const skinShape& sk : skins) {
    SCOPED_TRACE("skin of " + std::to_string(sk.size) + " bytes");
    write("wolf00.skin", buildSkin(sk));
    // Skins are reached only through their model, so the last model written above stays in place
    // and is converted again with each skin.
    ASSERT_EQ(run({"wolf.m2"}).status, 0);
    EXPECT_EQ(lkSkinMismatch(read("wolf00.skin"), read("wolf00.skin_lk")), "");
  }
}

// Each row gives a model path and the base its companions must have. The rule counts characters
// and ignores dots: "wolf.mdl" gives "wolf." and so "wolf.00.skin", "abc" gives an empty base and
// "00.skin", and "ab", too short to lose three characters, is kept whole and gives "ab00.skin".
TEST_F(Driver, CompanionNamesDropExactlyThreeCharacters) {
  const struct {
    const char* model;
    const char* base;
  } rows[] = {{"wolf.m2", "wolf"},
              {"data/beast/wolf.m2", "data/beast/wolf"},
              {"wolf.M2", "wolf"},
              {"wolf.mdl", "wolf."},
              {"wolf.m2_lk", "wolf.m2"},
              {"abc", ""},
              {"ab", "ab"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    // Starting from an empty directory matters here because the whole file list is compared at the
    // end of the round.
    TearDown();
    SetUp();
    // `want` collects the full set of files expected after the run: the model, the four skins and
    // an output for each of them.
    std::set<std::string> want = {row.model, std::string(row.model) + "_lk"};
    write(row.model, buildModel({400, 0, 0}));
    for (const char* n : {"00", "01", "02", "03"}) {
      std::string skin = std::string(row.base) + n + ".skin";
      write(skin, buildSkin(wellFormedSkin(1, 1)));
      want.insert({skin, skin + "_lk"});
    }
    // Names that a smarter rule (cut at the last dot, or two characters) would pick.
    for (const char* decoy : {"wolf00.skin", "a00.skin", "00.skin"})
      if (!want.count(decoy)) {
        write(decoy, buildSkin(wellFormedSkin(1, 1)));
        want.insert(decoy);
      }
    runResult r = run({row.model});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), want);
  }
}

TEST_F(Driver, MissingSkinsArePassedOver) {
  write("wolf.m2", buildModel({400, 0, 0}));
  write("wolf00.skin", buildSkin(wellFormedSkin(1, 1)));
  write("wolf01.skin", buildSkin(wellFormedSkin(1, 1)));
  // An empty skin file counts as missing: no message, no output and no effect on the status.
  write("wolf02.skin", {});
  write("wolf02.skin_lk", kOld); // an empty skin leaves an older output as it was
  runResult r = run({"wolf.m2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read("wolf02.skin_lk"), kOld);
  EXPECT_TRUE(exists("wolf00.skin_lk"));
  EXPECT_TRUE(exists("wolf01.skin_lk"));
  EXPECT_FALSE(exists("wolf03.skin_lk"));
}

TEST_F(Driver, OnlyTheFirstModelIsConverted) {
  writeWolf();
  write("bear.m2", buildModel({400, 0, 0}));
  write("bear00.skin", buildSkin(wellFormedSkin(1, 1)));
  // The second model is complete and has a skin of its own, so the absence of both outputs is due
  // to its place in the arguments and not to a fault in its files.
  EXPECT_EQ(run({"wolf.m2", "bear.m2"}).status, 0);
  EXPECT_TRUE(exists("wolf.m2_lk"));
  EXPECT_FALSE(exists("bear.m2_lk"));
  EXPECT_FALSE(exists("bear00.skin_lk"));
}

// The models after the first are named in one line, and the exit status is
// the first model's.
TEST_F(Driver, TheModelsNotConvertedAreNamedInOneLine) {
  writeWolf();
  const std::string tail = ": not converted (m2lk converts one model; m2lk-batch converts "
                           "several)\n";
  // Up to three names are listed and the rest are counted, so five extra models give three names
  // "and 2 more". The extra names are not opened: bear.m2 and the others don't exist here, yet no
  // message says so. After the first argument "--help" is one more name. When the first model
  // fails, its own message comes first and its status 1 stands.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"wolf.m2"}, 0, ""},
      {{"wolf.m2", "bear.m2"}, 0, "m2lk: bear.m2" + tail},
      {{"wolf.m2", "bear.m2", "fox.m2"}, 0, "m2lk: bear.m2, fox.m2" + tail},
      {{"wolf.m2", "a.m2", "b.m2", "c.m2"}, 0, "m2lk: a.m2, b.m2, c.m2" + tail},
      {{"wolf.m2", "a.m2", "b.m2", "c.m2", "d.m2", "e.m2"},
       0,
       "m2lk: a.m2, b.m2, c.m2 and 2 more" + tail},
      {{"wolf.m2", "--help"}, 0, "m2lk: --help" + tail},
      {{"nothing.m2", "wolf.m2"},
       1,
       "m2lk: nothing.m2: cannot open: no such file\nm2lk: wolf.m2" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    // The outputs of the previous round are removed so that the check for wolf.m2_lk speaks of
    // this run. The inputs stay, and removing a file that isn't there is not an error.
    for (const char* f : {"wolf.m2_lk", "wolf00.skin_lk", "wolf01.skin_lk"}) fs::remove(dir / f);
    runResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // When the first name is nothing.m2, the good model after it must not be taken in its place.
    EXPECT_EQ(exists("wolf.m2_lk"), c.args[0] == "wolf.m2");
  }
}

// -h, --help and --version answer, whatever follows them; a model of one of
// those names is converted when its path is written another way.
TEST_F(Driver, HelpAndVersionAreAnsweredWithStatus0) {
  // Models with these very names exist in the directory, so the program has a real choice between
  // answering and converting, and must answer.
  write("--help", buildModel({400, 0, 0}));
  write("-h", buildModel({400, 0, 0}));
  // The text is taken once and checked for its main parts; the cases below then need only compare
  // with it to show that the other spellings give the same answer.
  std::string help = run({"--help"}).out;
  EXPECT_EQ(help.rfind("usage: m2lk MODEL.m2\n", 0), 0u) << help;
  EXPECT_NE(help.find("m2lk-batch"), std::string::npos) << help;
  EXPECT_NE(help.find("./--help"), std::string::npos) << help;
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, help},
      {{"-h"}, help},
      {{"--help", "wolf.m2"}, help},
      {{"--version"}, std::string("m2lk ") + version() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    runResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(files(), (std::set<std::string>{"--help", "-h"})) << "an answer converts nothing";
  // With "./" in front the argument no longer equals an option, so the same two files are now
  // converted as models.
  for (const char* path : {"./--help", "./-h"}) {
    runResult r = run({path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(exists("--help_lk"));
  EXPECT_TRUE(exists("-h_lk"));
}

TEST_F(Driver, AFolderIsPointedToM2lkBatch) {
  // The model lies two levels down, so its missing output shows that the folder was not searched.
  fs::create_directories(dir / "creature/wolf");
  write("creature/wolf/wolf.m2", buildModel({400, 0, 0}));
  runResult r = run({"creature"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "m2lk: creature: is a directory (m2lk-batch converts the models in a folder)\n");
  EXPECT_FALSE(exists("creature/wolf/wolf.m2_lk"));
}

TEST_F(Driver, NoArgumentPrintsUsageAndWritesNothing) {
  runResult r = run({});
  // Status 2 marks a call without arguments, apart from the 1 given when a file can't be
  // converted.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: m2lk MODEL.m2\n");
  EXPECT_TRUE(files().empty());
}

TEST_F(Driver, ABadModelIsReportedAndItsSkinsAreStillConverted) {
  // The texts are fragments of the message, enough to tell the causes apart. Two cameras at offset
  // 900 would end at 900 + 2 * 116 = 1132, past the file's 1000 bytes.
  const struct {
    const char* name;
    int make; // 0 nothing, 1 file, 2 directory
    bytes model;
    const char* says;
  } cases[] = {
      {"missing", 0, {}, "cannot open: no such file"},
      {"empty", 1, {}, "not an M2 model (no MD20 signature)"},
      {"short", 1, buildModel({100, 0, 0}), "too short: 100 bytes"},
      {"camera table outside", 1, buildModel({1000, 2, 900}), "camera table (2 cameras"},
      {"negative camera offset", 1, buildModel({1000, 1, -4}), "offset -4"},
      {"directory", 2, {}, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.make == 1) write("wolf.m2", c.model);
    if (c.make == 2) fs::create_directories(dir / "wolf.m2");
    // Each case has an older output, which a failure must leave as it was, and one sound skin,
    // which must be converted in spite of the model.
    write("wolf.m2_lk", kOld);
    write("wolf00.skin", buildSkin(wellFormedSkin(1, 1)));
    bytes model = read("wolf.m2");
    runResult r = run({"wolf.m2"});
    EXPECT_EQ(read("wolf.m2"), model) << "the input must not change";
    EXPECT_EQ(r.status, 1);
    // A single line also proves that the three absent skins and the converted one added no message
    // of their own.
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("m2lk: wolf.m2: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(read("wolf.m2_lk"), kOld);
    EXPECT_EQ(read("wolf00.skin_lk"), convertedSkin(read("wolf00.skin")));
  }
}

// Only a cata model is converted; the message, the exit status and whether
// the skins are converted follow from the layout in the first 8 bytes.
TEST_F(Driver, EachLayoutIsConvertedPassedOverOrRefusedAsItsOwn) {
  // The body is the same well-formed 2000-byte model each time, so a difference in the outcome
  // comes from the signature and version alone.
  auto model = [](std::uint32_t signature, std::uint32_t version) {
    return buildModel(withLayout(modelWithCamerasAtEnd(2000, 2), signature, version));
  };
  const std::uint32_t md20 = kModelSignature, md21 = kChunkedSignature;
  // Versions 265 to 272 convert; 264 is passed over with a message but status 0; lower and higher
  // ones are refused with status 1. The skins follow the layout and not the status: they are left
  // alone for lk and older models, and converted for the refused rest. A file under 8 bytes has no
  // complete version field, so seven bytes that begin with MD21 are reported as no M2 model, not
  // as a chunked one, while MD20 alone is enough to be called too short.
  const struct {
    const char* name;
    bytes model;
    int status;
    const char* says; // the whole message after "m2lk: wolf.m2: ", or "" for none
    bool converted;   // whether the model's output is written
    bool skins;       // whether its skins are converted
  } cases[] = {
      {"cata", model(md20, 272), 0, "", true, true},
      {"between lk and cata", model(md20, 265), 0, "", true, true},
      {"lk", model(md20, 264), 0, "already in the lk layout (version 264), left as it is", false,
       false},
      {"older", model(md20, 263), 1, "an older layout than lk (version 263)", false, false},
      {"oldest", model(md20, 0), 1, "an older layout than lk (version 0)", false, false},
      {"later", model(md20, 273), 1, "a later layout than cata (version 273)", false, true},
      {"much later", model(md20, 0xFFFFFFFF), 1, "a later layout than cata (version 4294967295)",
       false, true},
      {"chunked", model(md21, 272), 1,
       "a chunked model of a later layout (MD21), which this conversion does not handle", false,
       true},
      {"no signature", model(0x3032444E, 272), 1, "not an M2 model (no MD20 signature)", false,
       true},
      {"seven bytes", bytes{'M', 'D', '2', '0', 0x10, 0x01, 0x00}, 1,
       "too short: 7 bytes, less than the 304-byte model header", false, true},
      {"the signature alone", bytes{'M', 'D', '2', '0'}, 1,
       "too short: 4 bytes, less than the 304-byte model header", false, true},
      {"seven other bytes", bytes{'M', 'D', '2', '1', 0x10, 0x01, 0x00}, 1,
       "not an M2 model (no MD20 signature)", false, true},
      {"a damaged camera table", buildModel({1000, 2, 900}), 1,
       "camera table (2 cameras of 116 bytes at offset 900) does not lie within the file's 1000 "
       "bytes: the model header is damaged, or the file cut short",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write("wolf.m2", c.model);
    write("wolf.m2_lk", kOld);
    write("wolf00.skin", buildSkin(wellFormedSkin(2, 3)));
    write("wolf01.skin", buildSkin(wellFormedSkin(1, 4)));
    // Only the second skin has an older output. When skins are to be left alone, the first shows
    // that no output is created and the second that an existing one is not touched.
    write("wolf01.skin_lk", kOld);
    runResult r = run({"wolf.m2"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // An empty `says` stands for no message at all, so the prefix and the line end must be missing
    // too.
    EXPECT_EQ(r.err, *c.says ? std::string("m2lk: wolf.m2: ") + c.says + "\n" : "");
    EXPECT_EQ(read("wolf.m2"), c.model) << "the input must not change";
    // convertedModel is evaluated only for the layouts that convert; for the others the older
    // output must still be there.
    EXPECT_EQ(read("wolf.m2_lk"), c.converted ? convertedModel(c.model) : kOld);
    if (c.skins) {
      EXPECT_EQ(read("wolf00.skin_lk"), convertedSkin(read("wolf00.skin")));
      EXPECT_EQ(read("wolf01.skin_lk"), convertedSkin(read("wolf01.skin")));
    } else {
      EXPECT_FALSE(fs::exists(dir / "wolf00.skin_lk"));
      EXPECT_EQ(read("wolf01.skin_lk"), kOld);
    }
  }
}

TEST_F(Driver, ABadSkinIsReportedAndTheNextIsStillConverted) {
  // The offset is checked even when there are no records, as in the second case. In the third the
  // records would end at 48 + 48 + 24 = 120, past the 100 bytes of the file.
  const struct {
    const char* name;
    bool directory;
    bytes skin;
    const char* says;
  } cases[] = {
      {"short", false, buildSkin({20, 0, 0, 0}), "too short: 20 bytes"},
      {"offset past end", false, buildSkin({100, 0, 101, 0}), "offset 101 lies outside"},
      {"records past end", false, buildSkin({100, 1, 48, 1}), "run past the end"},
      {"directory", true, {}, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writeWolf();
    if (c.directory) {
      // The regular file written by writeWolf has to go first, since a directory can't be made
      // under a name that is taken.
      fs::remove(dir / "wolf00.skin");
      fs::create_directories(dir / "wolf00.skin");
    } else {
      write("wolf00.skin", c.skin);
    }
    write("wolf00.skin_lk", kOld);
    bytes skin = read("wolf00.skin");
    runResult r = run({"wolf.m2"});
    EXPECT_EQ(read("wolf00.skin"), skin) << "the input must not change";
    // One bad skin makes the whole run fail with status 1, although the model and the other skin
    // are converted, as the last two checks show.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("m2lk: wolf00.skin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(read("wolf00.skin_lk"), kOld);
    EXPECT_EQ(read("wolf01.skin_lk"), convertedSkin(read("wolf01.skin")));
    EXPECT_EQ(read("wolf.m2_lk"), convertedModel(read("wolf.m2")));
  }
}

// m2lk takes no options but -h, --help and --version; a model path that looks
// like one and names no file gets a hint, and a file whose name begins with
// '-' converts.
TEST_F(Driver, AMistakenOptionGetsAHint) {
  const char* hint = " (m2lk takes one model path, and no options but --help and --version; see "
                     "m2lk --help, or m2lk-batch --help)";
  // Options are matched whole and with their case, so "--help=me", "-help" and "--Help" are taken
  // as model paths. They fail with status 1 like a missing model, not with the 2 of a call without
  // arguments.
  for (const char* arg : {"--fast", "-j", "-", "--help=me", "-help", "--Help"}) {
    runResult r = run({arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("m2lk: ") + arg + ": cannot open: no such file" + hint + "\n");
  }
  // A missing file whose name doesn't begin with '-' must get the plain message, without the hint.
  runResult plain = run({"nothing.m2"});
  EXPECT_EQ(plain.err, "m2lk: nothing.m2: cannot open: no such file\n");
  // The hint depends on the file being missing: a model that exists under such a name is
  // converted.
  write("-wolf.m2", buildModel({400, 0, 0}));
  runResult named = run({"-wolf.m2"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(exists("-wolf.m2_lk"));
  EXPECT_TRUE(files().size() == 2) << "nothing else is written";
}

TEST_F(Driver, ADirectoryAtTheOutputPathIsReportedAndLeftAlone) {
  writeWolf();
  // The directory is empty, so nothing but the program's own care protects it: a removal and a
  // rename over it could succeed.
  fs::create_directories(dir / "wolf.m2_lk");
  runResult r = run({"wolf.m2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "m2lk: wolf.m2_lk: cannot replace: it is a directory\n");
  EXPECT_TRUE(fs::is_directory(dir / "wolf.m2_lk"));
  // The directory stays empty and the list below shows no extra name, so no temporary file was
  // left inside or beside it. files() doesn't list the directory itself, which is why wolf.m2_lk
  // is absent from the set. The skins are converted although the model's output failed.
  EXPECT_TRUE(fs::is_empty(dir / "wolf.m2_lk"));
  EXPECT_EQ(files(), (std::set<std::string>{"wolf.m2", "wolf00.skin", "wolf00.skin_lk",
                                            "wolf01.skin", "wolf01.skin_lk"}));
}

// Narrow names are UTF-8 bytes on every platform the program runs on (on
// Windows by its manifest), and reach the file calls unchanged.
TEST_F(Driver, ConvertsAModelInAFolderWithANonAsciiName) {
  const std::string folder = "d\xC3\xAFr \xE7\x8B\xBC"; // "dïr 狼" in UTF-8
  // Building the path from a u8string makes std::filesystem read the bytes as UTF-8 whatever the
  // platform's narrow encoding is. The folder name also holds a space, so the argument must arrive
  // in one piece.
  fs::create_directories(dir / fs::path(std::u8string(folder.begin(), folder.end())));
  std::string model = folder + "/wolf.m2", skin = folder + "/wolf00.skin";
  std::string root = dir.string() + "/";
  ASSERT_TRUE(writeFile(root + model, buildModel(modelWithCamerasAtEnd(2000, 2))));
  ASSERT_TRUE(writeFile(root + skin, buildSkin(wellFormedSkin(3, 3))));
  runResult r = run({model});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(root + model + "_lk"), convertedModel(readFile(root + model)));
  EXPECT_EQ(readFile(root + skin + "_lk"), convertedSkin(readFile(root + skin)));
}

#ifdef _WIN32
// No shell stands between CreateProcess and the program: the runtime's own
// wildcard expansion, switched on at start-up, must expand the pattern.
TEST_F(Driver, AnUnexpandedWildcardConvertsOnlyTheFirstMatch) {
  // Both models are complete with a skin, so either may be the first match.
  for (const char* name : {"bear", "wolf"}) {
    write(std::string(name) + ".m2", buildModel({400, 0, 0}));
    write(std::string(name) + "00.skin", buildSkin(wellFormedSkin(1, 1)));
  }
  runResult r = run({"*.m2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the two flags for inequality demands exactly one output without relying on the order
  // in which the runtime lists the matches. The skin checks below then follow whichever model came
  // first.
  EXPECT_NE(exists("bear.m2_lk"), exists("wolf.m2_lk")) << "exactly one model is converted";
  std::string first = exists("bear.m2_lk") ? "bear" : "wolf";
  std::string other = first == "bear" ? "wolf" : "bear";
  EXPECT_TRUE(exists(first + "00.skin_lk"));
  EXPECT_FALSE(exists(other + "00.skin_lk"));
}
#endif

#ifndef _WIN32
TEST_F(Driver, ASymlinkAtTheOutputPathIsReplacedNotWrittenThrough) {
  writeWolf();
  write("elsewhere", kOld);
  // The link's target is relative and so resolves within the scratch directory. Writing through
  // the link would change "elsewhere", which is read back at the end.
  fs::create_symlink("elsewhere", dir / "wolf.m2_lk");
  EXPECT_EQ(run({"wolf.m2"}).status, 0);
  EXPECT_FALSE(fs::is_symlink(dir / "wolf.m2_lk"));
  EXPECT_EQ(read("wolf.m2_lk"), convertedModel(read("wolf.m2")));
  EXPECT_EQ(read("elsewhere"), kOld);
}

// Where the kernel cannot copy between the two files (here they lie on two
// file systems), the unchanged bytes are streamed instead.
TEST_F(Driver, InputsOnAnotherFileSystemConvert) {
  // An empty path means that no second file system was found; the test is then skipped, as it
  // would prove nothing on a single one.
  fs::path away = scratchOnAnotherFileSystem(dir, "e2e");
  if (away.empty()) GTEST_SKIP() << "no second file system (/dev/shm) beside " << dir;
  ASSERT_TRUE(
      writeFile((away / "wolf.m2").string(), buildModel(modelWithCamerasAtEnd((3 << 20) + 5, 64))));
  ASSERT_TRUE(writeFile((away / "wolf00.skin").string(),
                        buildSkin(wellFormedSkin(20000, 40000, 1 << 20, 1 << 20))));
  // The inputs are links in the working directory to files on the other file system. Outputs are
  // named after the links, so they land in the working directory and reading and writing take
  // place on different file systems.
  fs::create_symlink(away / "wolf.m2", dir / "wolf.m2");
  fs::create_symlink(away / "wolf00.skin", dir / "wolf00.skin");
  write("wolf.m2_lk", kOld);
  runResult r = run({"wolf.m2"});
  // Both inputs are read through their links before the directory they point into is removed;
  // afterwards the links would dangle.
  bytes model = read("wolf.m2"), skin = read("wolf00.skin");
  fs::remove_all(away);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lkModelMismatch(model, read("wolf.m2_lk")), "");
  EXPECT_EQ(lkSkinMismatch(skin, read("wolf00.skin_lk")), "");
  EXPECT_EQ(files(),
            (std::set<std::string>{"wolf.m2", "wolf.m2_lk", "wolf00.skin", "wolf00.skin_lk"}));
}

// The older output is replaced by a new file, so its permission bits are
// carried over, and other hard links to it keep the old content.
TEST_F(Driver, AReplacedOutputKeepsItsPermissionsAndItsOtherLinksTheOldContent) {
  writeWolf();
  write("wolf.m2_lk", kOld);
  write("wolf00.skin_lk", kOld);
  ASSERT_EQ(chmod(at("wolf.m2_lk").c_str(), 0600), 0);
  ASSERT_EQ(chmod(at("wolf00.skin_lk").c_str(), 0664), 0);
  // A second name for the old output's data. Rewriting that file in place would change what this
  // name shows.
  fs::create_hard_link(dir / "wolf.m2_lk", dir / "linked");
  // The program inherits the umask of the test process. 077 would strip the group and other bits
  // from any newly created file, so 0664 can survive only if the old bits are set again
  // explicitly. The umask is restored before the first check, as a failed ASSERT leaves the test
  // at once.
  mode_t old = umask(077);
  int status = run({"wolf.m2"}).status;
  umask(old);
  EXPECT_EQ(status, 0);
  struct stat model, skin, fresh;
  ASSERT_EQ(stat(at("wolf.m2_lk").c_str(), &model), 0);
  ASSERT_EQ(stat(at("wolf00.skin_lk").c_str(), &skin), 0);
  ASSERT_EQ(stat(at("wolf01.skin_lk").c_str(), &fresh), 0);
  EXPECT_EQ(model.st_mode & 0777, 0600u);
  EXPECT_EQ(skin.st_mode & 0777, 0664u);
  EXPECT_EQ(fresh.st_mode & 0777, 0600u) << "a new output: 0666 less the umask";
  EXPECT_EQ(read("wolf.m2_lk"), convertedModel(read("wolf.m2")));
  EXPECT_EQ(read("linked"), kOld);
}

TEST_F(Driver, ANewOutputGetsTheUsualPermissions) {
  writeWolf();
  mode_t old = umask(027);
  int status = run({"wolf.m2"}).status;
  umask(old);
  EXPECT_EQ(status, 0);
  struct stat st;
  ASSERT_EQ(stat(at("wolf.m2_lk").c_str(), &st), 0);
  // 0666 less the umask 027 is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Driver, AWriteThatFailsMidwayLeavesTheOldOutput) {
  write("wolf.m2", buildModel(modelWithCamerasAtEnd(100000, 3)));
  write("wolf.m2_lk", kOld);
  // The second argument limits how large a file the program may write. The output would be 100000
  // + 3 * 100 = 100300 bytes, so the limit of 50000 stops it about halfway, after a good deal has
  // already been written.
  runResult r = run({"wolf.m2"}, 50000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "m2lk: wolf.m2_lk: cannot write: File too large\n");
  EXPECT_EQ(read("wolf.m2_lk"), kOld);
  // The partly written file must be gone as well, not just kept away from the output's name.
  EXPECT_EQ(files(), (std::set<std::string>{"wolf.m2", "wolf.m2_lk"}));
}

// A sanitizer build cannot run with a small address space: ASan's shadow
// memory alone reserves terabytes of it.
#ifndef M2LK_SANITIZED
// Only the header and the records pass through memory, so files many times
// larger than the whole address space allowed convert, byte for byte right.
TEST_F(Driver, FilesMuchLargerThanTheAddressSpaceConvert) {
  write("wolf.m2", buildModel(modelWithCamerasAtEnd(96 << 20, 2000)));
  write("wolf.m2_lk", kOld);
  // A skin that is almost all records.
  write("wolf00.skin", buildSkin(wellFormedSkin(400000, 800000, 0, 8)));
  // The third argument limits the address space to 16 MiB, a sixth of the 96 MiB model; -1 leaves
  // the size of written files unlimited. The limit holds for the program alone, so the test may
  // read whole files afterwards.
  runResult r = run({"wolf.m2"}, -1, 16 << 20);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  bytes model = read("wolf.m2"), skin = read("wolf00.skin");
  EXPECT_EQ(lkModelMismatch(model, read("wolf.m2_lk")), "");
  EXPECT_EQ(lkSkinMismatch(skin, read("wolf00.skin_lk")), "");
}
#endif

TEST_F(Driver, FilesOf2GiBAreRefusedWithoutBeingRead) {
  for (const char* name : {"wolf.m2", "wolf00.skin"}) {
    write(name, buildModel({400, 0, 0}));
    // 1 << 31 is 2147483648, one more than a signed 32-bit integer can hold. The skin is filled
    // with model bytes, which makes no difference because the size is refused first.
    fs::resize_file(dir / name, std::uintmax_t{1} << 31); // sparse: no blocks behind it
  }
  auto start = std::chrono::steady_clock::now();
  runResult r = run({"wolf.m2"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("m2lk: wolf.m2: too large: 2147483648 bytes"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("m2lk: wolf00.skin: too large: 2147483648 bytes"), std::string::npos);
  // Reading 4 GiB would hardly fit in a second, so the time limit shows that the sizes were judged
  // without reading the contents.
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_FALSE(exists("wolf.m2_lk"));
  EXPECT_FALSE(exists("wolf00.skin_lk"));
}

TEST_F(Driver, ASkinThatIsNotARegularFileIsReportedWithoutHanging) {
  writeWolf();
  fs::remove(dir / "wolf00.skin");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // plain open would hang the run. The skin is removed first because mkfifo fails on a name that
  // exists.
  ASSERT_EQ(mkfifo(at("wolf00.skin").c_str(), 0600), 0);
  runResult r = run({"wolf.m2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "m2lk: wolf00.skin: is not a regular file\n");
  EXPECT_TRUE(exists("wolf01.skin_lk"));
}
#endif

} // namespace
} // namespace m2lk

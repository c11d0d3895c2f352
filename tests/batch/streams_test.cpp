// End-to-end: standard streams that are closed, full or read by someone who
// goes away, signals, file size limits and names that strain the temporary
// files; whatever happens, every output is whole and no temporary file stays.
#include "common/temporary_name.h"
#include "fixture.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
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

const bytes kOld = {'o', 'l', 'd'};

class Streams : public testing::treeTest {
protected:
  testing::runOptions options() const {
    testing::runOptions o;
    o.cwd = dir.string();
    return o;
  }
  void model(const std::string& name, std::size_t size = 3000, std::int32_t cameras = 2) const {
    write(name, buildModel(modelWithCamerasAtEnd(size, cameras)));
  }
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, buildSkin(wellFormedSkin(records, records + 1)));
  }
  // `count` models with a skin each over a few folders, and `damaged` models
  // whose camera table lies outside the file, which fail with a message.
  void writeTree(int count, int damaged) const {
    for (int i = 0; i < count; ++i) {
      std::string d =
          std::string("g") + std::to_string(i % 8) + std::string("/m") + std::to_string(i);
      model(d + ".m2", 2000 + 37 * static_cast<std::size_t>(i), i % 3);
      skin(d + "00.skin", 1 + i % 5);
    }
    for (int i = 0; i < damaged; ++i)
      write(std::string("g") + std::to_string(i % 8) + std::string("/broken") + std::to_string(i) +
                ".m2",
            buildModel({1000, 2, 900}));
  }
  // Every output below `top` (named `_lk` beside its input, or under DIR by
  // the input's own name below `inputs`) is the conversion of its input, or
  // the older output left as it was; and no temporary file is left anywhere.
  // Returns how many outputs were new.
  int expectWholeOutputs(const std::string& into = "", const std::string& inputs = "") const {
    int converted = 0;
    for (const std::string& f : files()) {
      EXPECT_EQ(f.find(kTemporaryMark), std::string::npos) << "a temporary file is left: " << f;
      std::string in;
      if (into.empty() && endsWith(f, "_lk")) {
        in = f.substr(0, f.size() - 3);
      } else if (!into.empty() && f.compare(0, into.size() + 1, into + "/") == 0) {
        in = inputs + f.substr(into.size());
      } else {
        continue;
      }
      bytes output = read(f);
      if (output == kOld) continue;
      ++converted;
      EXPECT_EQ(endsWith(in, ".skin") ? lkSkinMismatch(read(in), output)
                                      : lkModelMismatch(read(in), output),
                "")
          << f;
    }
    return converted;
  }
};

// ---------------------------------------------------------------------------
// Closed standard streams: no output file ever takes their place.

struct closedCase {
  const char* name;
  bool in, out, err;
  std::vector<std::string> args;
};

class ClosedStreams : public Streams, public ::testing::WithParamInterface<closedCase> {};

TEST_P(ClosedStreams, NoReportOrMessageLandsInAnOutput) {
  const closedCase& c = GetParam();
  writeTree(240, 12);
  testing::runOptions o = options();
  o.closeIn = c.in;
  o.closeOut = c.out;
  o.closeErr = c.err;
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-j", "16", "."});
  runResult r = testing::runBatch(args, o);
  EXPECT_EQ(r.status, 1) << "the damaged models fail: " << r.err;
  EXPECT_EQ(expectWholeOutputs(), 480);
  for (int i = 0; i < 12; ++i)
    EXPECT_FALSE(exists(std::string("g") + std::to_string(i % 8) + std::string("/broken") +
                        std::to_string(i) + ".m2_lk"));
  bool verbose = std::find(c.args.begin(), c.args.end(), "-v") != c.args.end();
  // The damaged models' messages, and with -v the summary.
  EXPECT_EQ(lines(r.err).size(), c.err ? 0u : verbose ? 13u : 12u) << r.err;
  EXPECT_EQ(r.out.empty(), c.out);
}

// Under wine a child started with none of its three standard handles is at
// times not started at all; each missing handle has its case there.
const closedCase kClosedCases[] = {
    {"OutJson", false, true, false, {"--json"}},      {"OutVerbose", false, true, false, {"-v"}},
    {"ErrJson", false, false, true, {"--json"}},      {"ErrVerbose", false, false, true, {"-v"}},
    {"InJson", true, false, false, {"--json"}},
#ifndef _WIN32
    {"AllThree", true, true, true, {"--json", "-v"}},
#endif
};

INSTANTIATE_TEST_SUITE_P(Runs, ClosedStreams, ::testing::ValuesIn(kClosedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streams, M2lkWithItsStreamsClosedWritesOnlyItsOutputs) {
  model("wolf.m2", 5000, 3);
  skin("wolf00.skin");
  write("wolf01.skin", buildSkin({100, 1, 48, 1})); // damaged: a message to standard error
  testing::runOptions o = options();
  o.closeIn = o.closeOut = o.closeErr = true;
  runResult r = testing::runM2lk({"wolf.m2"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(expectWholeOutputs(), 2);
  EXPECT_EQ(files(), (std::set<std::string>{"wolf.m2", "wolf.m2_lk", "wolf00.skin",
                                            "wolf00.skin_lk", "wolf01.skin"}));
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written to.

#ifdef __linux__
TEST_F(Streams, AReportThatCannotBeWrittenFailsTheRun) {
  for (const char* what : {"--json", "-v", "-n"}) {
    SCOPED_TRACE(what);
    writeTree(20, 0);
    testing::runOptions o = options();
    o.outTo = "/dev/full";
    runResult r = testing::runBatch({what, "."}, o);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> err = lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "m2lk-batch: standard output: cannot write: No space left on device");
    EXPECT_EQ(err.size(), std::string(what) == "-v" ? 2u : 1u) << "-v adds the summary";
    EXPECT_EQ(expectWholeOutputs(), std::string(what) == "-n" ? 0 : 40);
    for (const std::string& f : files())
      if (endsWith(f, "_lk")) fs::remove(pathOf(f));
  }
}

TEST_F(Streams, AnAnswerThatCannotBeWrittenFailsToo) {
  testing::runOptions o = options();
  o.outTo = "/dev/full";
  for (const char* what : {"--help", "--version"}) {
    SCOPED_TRACE(what);
    runResult m = testing::runM2lk({what}, o);
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(m.err, "m2lk: standard output: cannot write: No space left on device\n");
    runResult b = testing::runBatch({what}, o);
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "m2lk-batch: standard output: cannot write: No space left on device\n");
  }
}
#endif

TEST_F(Streams, JsonReportsAPathThatDoesNotExist) {
  model("wolf.m2");
  runResult r = testing::runBatch({"--json", "no-such-folder", "wolf.m2"}, options());
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "{\"input\":\"no-such-folder\",\"output\":null,\"kind\":\"path\","
                    "\"status\":\"failed\",\"reason\":\"no such file or directory\",\"bytes\":0}");
  EXPECT_EQ(r.err, "m2lk-batch: no-such-folder: no such file or directory\n");
}

// ---------------------------------------------------------------------------
// Names: long ones, and ones with control characters.

// An output's name that fits the file system's limit converts, though its
// temporary name with the usual suffix would not fit; and a temporary file of
// such an output, left behind, is known as m2lk's by the walk.
TEST_F(Streams, NamesUpToTheLimitConvert) {
  std::vector<std::string> models;
  for (std::size_t output = 236; output <= kNameLimit; ++output) {
    // The output's name is the model's with "_lk".
    std::string name = std::string(output - 6, 'a' + static_cast<char>(output % 26)) + ".m2";
    models.push_back("long/" + name);
    model(models.back());
  }
  runResult one = testing::runM2lk({native(models.back())}, options());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(exists(models.back() + "_lk"));

  std::string left = withTemporarySuffix(models.front() + "_lk", 0x0123abcdu);
  std::string leftLong = withTemporarySuffix(models.back() + "_lk", 0x0123abcdu);
  EXPECT_LE(fs::path(leftLong).filename().string().size(), kNameLimit);
  for (const std::string& f : {left, leftLong}) {
    write(f, kOld);
    fs::last_write_time(pathOf(f), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  runResult r = testing::runBatch({"-v", "long"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), models.size());
  for (const std::string& m : models) EXPECT_TRUE(exists(m + "_lk")) << m.size();
  EXPECT_EQ(expectWholeOutputs(), static_cast<int>(models.size()));
  EXPECT_FALSE(exists(left));
  EXPECT_FALSE(exists(leftLong));
}

#ifndef _WIN32
// A newline or another control character in a name is written escaped, so
// each message, and each line of -v and -n, stays one line.
TEST_F(Streams, AControlCharacterInANameNeverBreaksALine) {
  model("good\nmodel.m2");
  write("bad\nmo\x1b"
        "del.m2",
        buildModel({1000, 2, 900}));
  const std::string reason = ": camera table (2 cameras of 116 bytes at offset 900) does not lie";
  auto startsWith = [](const std::string& s, const std::string& start) {
    return s.compare(0, start.size(), start) == 0;
  };

  runResult m = testing::runM2lk({"bad\nmo\x1b"
                                  "del.m2"},
                                 options());
  EXPECT_EQ(m.status, 1);
  EXPECT_TRUE(startsWith(m.err, "m2lk: bad\\nmo\\x1bdel.m2" + reason)) << m.err;
  EXPECT_EQ(lines(m.err).size(), 1u) << m.err;

  // A dry run lists the damaged model too: it reads no more than its layout.
  runResult dry = testing::runBatch({"-n", "."}, options());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "./bad\\nmo\\x1bdel.m2 -> ./bad\\nmo\\x1bdel.m2_lk\n"
                     "./good\\nmodel.m2 -> ./good\\nmodel.m2_lk\n");
  runResult r = testing::runBatch({"-v", "."}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "./good\\nmodel.m2 -> ./good\\nmodel.m2_lk\n");
  std::vector<std::string> err = lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err; // the message and the summary
  EXPECT_TRUE(startsWith(err[0], "m2lk-batch: ./bad\\nmo\\x1bdel.m2" + reason)) << err[0];
  EXPECT_EQ(expectWholeOutputs(), 1);
}

// ---------------------------------------------------------------------------
// A reader that goes away, a file size limit.

// Many large (sparse) models with older outputs, so that a run is long
// enough to be cut short in its middle.
class LongRun : public Streams {
protected:
  void writeLargeTree() const {
    for (int i = 0; i < 24; ++i) {
      std::string d = std::string("tree/m") + std::to_string(i) + "/";
      model(d + "x.m2", 5000, 3);
      fs::resize_file(pathOf(d + "x.m2"), std::uintmax_t{48} << 20);
      skin(d + "x00.skin");
    }
    resetOutputs();
  }
  // Every model's output the older one again, no skin's output, no DIR.
  void resetOutputs() const {
    fs::remove_all(pathOf("pack"));
    for (const std::string& f : files())
      if (endsWith(f, "_lk")) fs::remove(pathOf(f));
    for (int i = 0; i < 24; ++i)
      write(std::string("tree/m") + std::to_string(i) + "/x.m2_lk", kOld);
  }
};

// `m2lk-batch -v tree | head -1`: the run ends as an interrupt ends it, with
// no temporary file left, beside the inputs or under DIR, and dies of SIGPIPE.
TEST_F(LongRun, AReaderThatGoesAwayEndsTheRunLikeAnInterrupt) {
  const std::vector<std::vector<std::string>> cases = {
      {"-v"}, {"--json"}, {"--json", "--into", "pack"}, {"-v", "--into", "pack"}};
  writeLargeTree();
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    bool into = args.size() > 1;
    testing::runOptions o = options();
    o.outPipe = true;
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-j", "4", "tree"});
    testing::started s = testing::startProgram(testing::batchExe(), all, o);
    std::string first;
    for (char c = 0; c != '\n' && ::read(s.outPipe, &c, 1) == 1;) first += c;
    EXPECT_FALSE(first.empty());
    runResult r = testing::finishProgram(s); // closes the pipe's read side first
    EXPECT_EQ(r.signal, SIGPIPE) << r.status << " " << r.err;
    int converted = into ? expectWholeOutputs("pack", "tree") : expectWholeOutputs();
    EXPECT_GE(converted, 1);
    EXPECT_LT(converted, 48) << "the run must have been cut short";
    resetOutputs();
  }
}

TEST_F(Streams, AFileSizeLimitFailsThatWriteAndTheRunGoesOn) {
  model("big/big.m2", 3 << 20, 3);
  write("big/big.m2_lk", kOld);
  for (int i = 0; i < 6; ++i) model(std::string("small/s") + std::to_string(i) + ".m2");
  testing::runOptions o = options();
  o.fileSizeLimit = 1 << 20; // SIGXFSZ at its default action, as a shell's ulimit -f leaves it
  runResult r = testing::runBatch({"-j", "2", "big", "small"}, o);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "m2lk-batch: big/big.m2_lk: cannot write: File too large\n");
  EXPECT_EQ(read("big/big.m2_lk"), kOld);
  EXPECT_EQ(expectWholeOutputs(), 6);
}

#endif

} // namespace
} // namespace m2lk

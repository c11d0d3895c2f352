// End-to-end: m2lk-batch for repeated runs and for building a tree to pack:
// an output beside every model path, -u, --into, -n, --json, leftovers of a
// killed run, and models of other layouts than cata.
#include "fixture.h"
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
#include <vector>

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

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Parses one line of --json: a flat object of strings and whole numbers.
// A lone low surrogate U+DC80..U+DCFF is taken back to the byte it stands
// for, as the documented escape says. Returns false on anything else.
bool parseObject(const std::string& s, std::map<std::string, std::string>& fields) {
  std::size_t i = 0;
  auto string = [&](std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20) return false;
      if (c != '\\') {
        out += s[i];
        continue;
      }
      if (++i >= s.size()) return false;
      switch (s[i]) {
      case '"':
      case '\\':
      case '/':
        out += s[i];
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 4 >= s.size()) return false;
        unsigned code = static_cast<unsigned>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (code >= 0xDC80 && code <= 0xDCFF)
          out += static_cast<char>(code - 0xDC00);
        else if (code >= 0xD800 && code <= 0xDFFF)
          return false;
        else
          appendUtf8(out, code);
        break;
      }
      default:
        return false;
      }
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  if (s.empty() || s[i++] != '{') return false;
  for (;;) {
    std::string key, value;
    if (!string(key) || i >= s.size() || s[i++] != ':') return false;
    if (i < s.size() && s[i] == '"') {
      if (!string(value)) return false;
    } else {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') value += s[i++];
      if (value.empty()) return false;
    }
    if (!fields.emplace(key, value).second) return false;
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return i + 1 == s.size() && s[i] == '}';
  }
}

struct report {
  std::string input, output, kind, status, reason;
  std::uint64_t bytes = 0;
};

class Workflow : public testing::treeTest {
protected:
  runResult batch(const std::vector<std::string>& args) const {
    testing::runOptions o;
    o.cwd = dir.string();
    return testing::runBatch(args, o);
  }
  void model(const std::string& name, std::size_t size = 3000, std::int32_t cameras = 2,
             std::uint32_t seed = 1) const {
    modelShape shape = modelWithCamerasAtEnd(size, cameras);
    shape.seed = seed;
    write(name, buildModel(shape));
  }
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, buildSkin(wellFormedSkin(records, records + 1)));
  }
  // The --json lines of a run, each checked to parse with the fields it must have.
  std::vector<report> reports(const runResult& r) const {
    std::vector<report> out;
    for (const std::string& line : lines(r.out)) {
      std::map<std::string, std::string> f;
      EXPECT_TRUE(parseObject(line, f)) << line;
      for (const char* key : {"input", "output", "kind", "status", "bytes"})
        EXPECT_EQ(f.count(key), 1u) << key << " in " << line;
      EXPECT_EQ(f.count("reason"),
                f["status"] == "failed" || f["status"] == "passed-over" ? 1u : 0u)
          << line;
      out.push_back({f["input"], f["output"], f["kind"], f["status"], f["reason"],
                     f["bytes"].empty() ? 0 : std::stoull(f["bytes"])});
    }
    return out;
  }
  // The inputs that a run's --json says it converted.
  std::set<std::string> converted(const runResult& r) const {
    std::set<std::string> out;
    for (const report& x : reports(r))
      if (x.status == "converted") out.insert(x.input);
    return out;
  }
  fs::file_time_type written(const std::string& name) const {
    return fs::last_write_time(pathOf(name));
  }
  void setWritten(const std::string& name, fs::file_time_type t) const {
    fs::last_write_time(pathOf(name), t);
  }
  void expectConversionOf(const std::string& in, const std::string& out) const {
    ASSERT_TRUE(exists(out)) << out;
    std::string why = endsWith(in, ".skin") ? lkSkinMismatch(read(in), read(out))
                                            : lkModelMismatch(read(in), read(out));
    EXPECT_EQ(why, "") << in << " -> " << out;
  }
  // A tree of three folders: models with skins, and one shared skin.
  void writeTree() const {
    model("creature/wolf/wolf.m2");
    skin("creature/wolf/wolf00.skin");
    skin("creature/wolf/wolf01.skin");
    model("creature/bear/bear.m2", 5000, 3, 7);
    skin("creature/bear/bear00.skin", 5);
    model("object/lamp.m2", 400, 0, 9);
  }
  std::map<std::string, bytes> contents() const {
    std::map<std::string, bytes> all;
    for (const std::string& f : files()) all[f] = read(f);
    return all;
  }
};

// ---------------------------------------------------------------------------
// An output beside every path of a model

TEST_F(Workflow, RepeatedPathsAndOverlappingFoldersConvertOnce) {
  writeTree();
  model("creature/wolf/wolf.M2", 3000, 2, 5); // another model of the folder: shares the skins
  runResult r =
      batch({"--json", "creature", "creature", "creature/wolf", native("creature/wolf/wolf.m2")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> outputs;
  for (const report& x : reports(r)) ++outputs[x.output];
  for (const auto& [output, times] : outputs) EXPECT_EQ(times, 1) << output;
  // Two wolf models (one where the file system ignores case), their two
  // skins, and the bear's model and skin.
  bool foldsCase = fs::equivalent(pathOf("creature/wolf/wolf.m2"), pathOf("creature/wolf/wolf.M2"));
  EXPECT_EQ(outputs.size(), (foldsCase ? 1u : 2u) + 2 + 2) << r.out;
  expectConversionOf("creature/wolf/wolf00.skin", "creature/wolf/wolf00.skin_lk");
  expectConversionOf("creature/bear/bear.m2", "creature/bear/bear.m2_lk");
}

#ifndef _WIN32
TEST_F(Workflow, ASymlinkedModelInAnotherFolderGetsItsOwnOutput) {
  writeTree();
  fs::create_directories(dir / "creature/wolf2");
  fs::create_symlink("../wolf/wolf.m2", dir / "creature/wolf2/wolf.m2");
  fs::create_symlink("../wolf/wolf00.skin", dir / "creature/wolf2/wolf00.skin");
  // The same file in the same folder, met first: it takes the output, and the
  // skins of the other name are converted all the same.
  fs::create_symlink("wolf.m2", dir / "creature/wolf/also.m2");
  runResult r = batch({"--json", "creature"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectConversionOf("creature/wolf/also.m2", "creature/wolf/also.m2_lk");
  expectConversionOf("creature/wolf/wolf01.skin", "creature/wolf/wolf01.skin_lk");
  expectConversionOf("creature/wolf2/wolf.m2", "creature/wolf2/wolf.m2_lk");
  expectConversionOf("creature/wolf2/wolf00.skin", "creature/wolf2/wolf00.skin_lk");
  EXPECT_FALSE(exists("creature/wolf/wolf.m2_lk")) << "one output for one file in one folder";
  EXPECT_EQ(converted(r),
            (std::set<std::string>{"creature/wolf/also.m2", "creature/wolf/wolf00.skin",
                                   "creature/wolf/wolf01.skin", "creature/wolf2/wolf.m2",
                                   "creature/wolf2/wolf00.skin", "creature/bear/bear.m2",
                                   "creature/bear/bear00.skin"}));
}
#endif

// ---------------------------------------------------------------------------
// -u

TEST_F(Workflow, UpdateConvertsExactlyWhatIsOlderThanItsInput) {
  writeTree();
  ASSERT_EQ(batch({"."}).status, 0);
  std::map<std::string, bytes> before = contents();
  std::map<std::string, fs::file_time_type> times;
  for (const auto& [f, b] : before) times[f] = written(f);

  // One model and, in another folder, one skin of a model that stays up to date.
  model("object/lamp.m2", 600, 1, 11);
  setWritten("object/lamp.m2", times["object/lamp.m2_lk"] + std::chrono::seconds(2));
  skin("creature/wolf/wolf01.skin", 6);
#ifdef _WIN32
  const auto newer = std::chrono::seconds(2); // the runtime sets whole seconds
#else
  const auto newer = std::chrono::milliseconds(1); // the full times are compared
#endif
  setWritten("creature/wolf/wolf01.skin", times["creature/wolf/wolf01.skin_lk"] + newer);
  // An input changed, but with a time older than its output's: as cp -u, left alone.
  model("creature/bear/bear.m2", 5200, 3, 8);
  setWritten("creature/bear/bear.m2", times["creature/bear/bear.m2_lk"] - std::chrono::seconds(5));

  runResult r = batch({"-u", "--json", "-v", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(converted(r), (std::set<std::string>{native("./object/lamp.m2"),
                                                 native("./creature/wolf/wolf01.skin")}));
  std::size_t upToDate = 0;
  for (const report& x : reports(r)) upToDate += x.status == "up-to-date";
  EXPECT_EQ(upToDate, 4u);
  EXPECT_NE(r.err.find("converted 1 model and 1 skin ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 4 up to date, 0 failed"), std::string::npos) << r.err;
  expectConversionOf("object/lamp.m2", "object/lamp.m2_lk");
  expectConversionOf("creature/wolf/wolf01.skin", "creature/wolf/wolf01.skin_lk");
  for (const auto& [f, b] : before) {
    if (f == "object/lamp.m2_lk" || f == "creature/wolf/wolf01.skin_lk" || !endsWith(f, "_lk"))
      continue;
    EXPECT_EQ(read(f), b) << f;
    EXPECT_EQ(written(f), times[f]) << f;
  }
  EXPECT_NE(lkModelMismatch(read("creature/bear/bear.m2"), read("creature/bear/bear.m2_lk")), "")
      << "the older conversion stays";
}

// ---------------------------------------------------------------------------
// --into

TEST_F(Workflow, IntoWritesATreeOfTheInputsNames) {
  writeTree();
  model("extra/odd.mdl", 2000, 1, 3);
  skin("extra/odd.00.skin"); // the file PATH's skin: beside it at DIR's top
  runResult r = batch({"--into", "pack", "creature", native("extra/odd.mdl")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::set<std::string> packed;
  for (const std::string& f : files())
    if (f.rfind("pack/", 0) == 0) packed.insert(f.substr(5));
  EXPECT_EQ(packed,
            (std::set<std::string>{"wolf/wolf.m2", "wolf/wolf00.skin", "wolf/wolf01.skin",
                                   "bear/bear.m2", "bear/bear00.skin", "odd.mdl", "odd.00.skin"}));
  for (const std::string& f : packed)
    expectConversionOf((f.rfind("odd", 0) == 0 ? "extra/" : "creature/") + f, "pack/" + f);
  for (const std::string& f : files()) EXPECT_FALSE(endsWith(f, "_lk")) << f;

  // -u compares with the outputs under DIR.
  runResult again = batch({"-u", "--json", "--into", "pack", "creature"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(converted(again), std::set<std::string>{});
  EXPECT_EQ(reports(again).size(), 5u);
}

TEST_F(Workflow, IntoADirInsideThePathIsNotWalked) {
  writeTree();
  ASSERT_EQ(batch({"--into", native("creature/pack"), "creature"}).status, 0);
  std::set<std::string> first = files();
  EXPECT_TRUE(first.count("creature/pack/wolf/wolf.m2"));
  runResult r = batch({"--json", "--into", native("creature/pack"), "creature"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), first) << "nothing new: no output of an output";
  for (const report& x : reports(r)) EXPECT_EQ(x.input.find("pack"), std::string::npos) << x.input;
}

TEST_F(Workflow, IntoADirThatWouldLandOutputsOnInputsIsRefused) {
  writeTree();
  model("creature/creature/cub.m2", 400, 0);
  model("zoo/wolf/wolf.m2", 3000, 2, 4);
  skin("loose00.skin");
  model("loose.m2");
  std::map<std::string, bytes> before = contents();
  struct refusal {
    std::vector<std::string> args;
    const char* dir;
  };
  std::vector<refusal> cases = {
      {{"--into", "creature", "creature"}, "creature"}, // DIR is the PATH
      {{"--into", native("creature/wolf"), native("creature/wolf/wolf.m2")},
       "creature/wolf"},                            // a file PATH's folder
      {{"--into", ".", "object", "creature"}, "."}, // creature/creature/cub.m2 on creature/cub.m2
      {{"--into", "creature", "zoo", native("creature/wolf")},
       "creature"}, // zoo/wolf/wolf.m2 on creature/wolf/wolf.m2
      {{"--into", ".", "loose.m2"}, "."},
      {{"--into", native("missing/../creature"), "creature"},
       "missing/../creature"}, // the PATH, by way of a folder not made yet
  };
  // The PATH by way of a symlink (where the system lets a test make one).
  std::error_code made;
  fs::create_directory_symlink("creature", dir / "linked", made);
  if (!made) cases.push_back({{"--into", "linked", "creature"}, "linked"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("m2lk-batch: " + native(c.dir) +
                              ": outputs written there would replace "
                              "inputs of ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(contents(), before) << "nothing written";
    EXPECT_FALSE(exists("missing")) << "no folder made";
  }
  // A DIR above a PATH where nothing lands on an input is taken.
  runResult r = batch({"--into", ".", "object"});
  EXPECT_EQ(r.status, 0) << r.err;
  expectConversionOf("object/lamp.m2", "lamp.m2");
}

TEST_F(Workflow, IntoTwoInputsForOneOutputIsAFailureForTheSecond) {
  const struct {
    std::string first, second; // names of the two models, in a/ and in b/
  } cases[] = {
      {"wolf.m2", "wolf.m2"},
      {"Wolf.m2", "wolf.m2"},                 // one name where the file system ignores case
      {"\xC3\x84wolf.m2", "\xC3\xA4wolf.m2"}, // "Äwolf.m2" and "äwolf.m2", the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    fs::remove_all(dir);
    write("probe/" + c.first, kOld);
    const bool oneName = exists("probe/" + c.second);
    model("a/" + c.first, 3000, 2, 1);
    model("b/" + c.second, 3000, 2, 2);
    runResult r = batch(
        {"--into", "out", native("a/" + c.first), native("b/" + c.second), native("a/" + c.first)});
    if (!oneName) {
      EXPECT_EQ(r.status, 0) << r.err;
      expectConversionOf("b/" + c.second, "out/" + c.second);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(lines(r.err),
                (std::vector<std::string>{"m2lk-batch: " + native("b/" + c.second) +
                                          ": another input of this run has the same output, " +
                                          native("out/" + c.second)}));
    }
    expectConversionOf("a/" + c.first, "out/" + c.first);
  }
}

TEST_F(Workflow, IntoNeverWritesOutsideDir) {
  writeTree();
  model("up/high.m2", 500, 1);
  fs::create_directories(dir / "elsewhere");
  std::set<std::string> before = files();
  testing::runOptions o;
  o.cwd = (dir / "object").string();
  // Names with ".." segments: a file PATH above, a folder PATH that climbs back down.
  runResult r = testing::runBatch(
      {"--into", native("../pack"), native("../up/high.m2"), native("../creature/../creature")}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> packed, rest;
  for (const std::string& f : files()) (f.rfind("pack/", 0) == 0 ? packed : rest).insert(f);
  EXPECT_EQ(rest, before) << "nothing new outside DIR";
  EXPECT_EQ(packed, (std::set<std::string>{"pack/high.m2", "pack/wolf/wolf.m2",
                                           "pack/wolf/wolf00.skin", "pack/wolf/wolf01.skin",
                                           "pack/bear/bear.m2", "pack/bear/bear00.skin"}));
#ifndef _WIN32
  // A symlink in DIR that leads out of it is not written through.
  fs::remove_all(dir / "pack/wolf");
  fs::create_symlink("../elsewhere", dir / "pack/wolf");
  runResult linked = batch({"--into", "pack", "creature"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("m2lk-batch: pack/wolf: a symlink, which outputs are not written "
                            "through"),
            std::string::npos)
      << linked.err;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  expectConversionOf("creature/bear/bear.m2", "pack/bear/bear.m2");
#endif
}

TEST_F(Workflow, IntoNonAsciiFolders) {
  const std::string folder = "d\xC3\xAFr \xE7\x8B\xBC"; // "dïr 狼"
  model(folder + "/sub \xC3\xA9/wolf.m2");
  skin(folder + "/sub \xC3\xA9/wolf00.skin");
  runResult r = batch({"--into",
                       "p\xC3\xA4"
                       "ck",
                       folder});
  ASSERT_EQ(r.status, 0) << r.err;
  expectConversionOf(folder + "/sub \xC3\xA9/wolf.m2", "p\xC3\xA4"
                                                       "ck/sub \xC3\xA9/wolf.m2");
  expectConversionOf(folder + "/sub \xC3\xA9/wolf00.skin", "p\xC3\xA4"
                                                           "ck/sub \xC3\xA9/wolf00.skin");
}

// ---------------------------------------------------------------------------
// -n

TEST_F(Workflow, DryRunWritesNothingAndListsWhatARunConverts) {
  writeTree();
  ASSERT_EQ(batch({native("creature/bear")}).status, 0);
  skin("creature/bear/bear00.skin", 4);
  setWritten("creature/bear/bear00.skin",
             written("creature/bear/bear00.skin_lk") + std::chrono::seconds(2));
  std::map<std::string, bytes> before = contents();
  for (const char* into : {"", "pack"}) {
    SCOPED_TRACE(into);
    std::vector<std::string> args = {"-n", "-u", "."};
    if (*into) args.insert(args.begin(), {"--into", into});
    runResult dry = batch(args);
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(exists("pack")) << "not even a folder is made";
    std::set<std::string> listed;
    for (const std::string& line : lines(dry.out)) {
      std::size_t arrow = line.find(" -> ");
      ASSERT_NE(arrow, std::string::npos) << line;
      listed.insert(line.substr(0, arrow));
      std::string output = line.substr(arrow + 4);
      EXPECT_EQ(output, *into ? native("pack/" + line.substr(2, arrow - 2))
                              : line.substr(0, arrow) + "_lk");
    }
    // The real run says what it converted: by --json, and by -v in the same
    // lines as the dry run.
    args.erase(std::find(args.begin(), args.end(), "-n"));
    args.insert(args.begin(), *into ? "-v" : "--json");
    runResult real = batch(args);
    ASSERT_EQ(real.status, 0) << real.err;
    if (*into) {
      std::vector<std::string> dryLines = lines(dry.out), realLines = lines(real.out);
      EXPECT_EQ(std::set<std::string>(realLines.begin(), realLines.end()),
                std::set<std::string>(dryLines.begin(), dryLines.end()));
      EXPECT_EQ(realLines.size(), dryLines.size());
    } else {
      EXPECT_EQ(converted(real), listed);
    }
    EXPECT_EQ(listed.size(), *into ? 6u : 5u); // the bear's up-to-date model left out beside
    before = contents();
  }
}

TEST_F(Workflow, DryRunListsNoModelThatARunRefusesForItsLayout) {
  // The dry run reads the layout: a model a run refuses for it is no
  // conversion to list, and is reported as the run reports it.
  const struct {
    std::uint32_t signature, version;
  } cases[] = {
      {0x6C6C6568, 1},                   // no M2 model
      {kChunkedSignature, kCataVersion}, // MD21
      {kModelSignature, 273},            // a later layout
      {kModelSignature, 256},            // an older one, whose skins are left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove_all(dir);
    writeTree();
    write("creature/odd/odd.m2",
          buildModel(withLayout(modelWithCamerasAtEnd(2000, 1), c.signature, c.version)));
    skin("creature/odd/odd00.skin");
    runResult dry = batch({"-n", "creature"});
    std::set<std::string> listed;
    for (const std::string& line : lines(dry.out)) listed.insert(line.substr(0, line.find(" -> ")));
    runResult real = batch({"--json", "creature"});
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_EQ(dry.status, real.status) << dry.err;
    EXPECT_EQ(listed, converted(real)) << dry.out;
    EXPECT_EQ(dry.err, real.err);
  }
}

TEST_F(Workflow, DryRunListsNothingThatARunFailsForWhereItsOutputGoes) {
  // What stands where an output or a folder of outputs goes: the run writes
  // none of those outputs, so the dry run lists none of them.
  enum class thing { file, symlink, folder };
  const struct {
    const char* what;
    bool into;
    const char* at;
    thing made;
  } cases[] = {
      {"a file where a folder of outputs goes", true, "pack/wolf", thing::file},
#ifndef _WIN32
      {"a symlink to a folder outside DIR", true, "pack/wolf", thing::symlink},
#endif
      {"a folder where an output goes under DIR", true, "pack/wolf/wolf00.skin", thing::folder},
      {"a folder where an output goes beside", false, "creature/wolf/wolf.m2_lk", thing::folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir / "elsewhere");
    writeTree();
    if (c.made == thing::symlink) {
      fs::create_directories(pathOf(c.at).parent_path());
      fs::create_directory_symlink("../elsewhere", pathOf(c.at));
    } else if (c.made == thing::folder) {
      fs::create_directories(pathOf(c.at) / "inside");
    } else {
      write(c.at, kOld);
    }
    std::vector<std::string> args = {"creature"};
    if (c.into) args.insert(args.begin(), {"--into", "pack"});
    args.insert(args.begin(), "-n");
    runResult dry = batch(args);
    std::set<std::string> listed;
    for (const std::string& line : lines(dry.out)) listed.insert(line.substr(0, line.find(" -> ")));
    args[0] = "--json";
    runResult real = batch(args);
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_EQ(dry.status, real.status) << dry.err;
    EXPECT_EQ(listed, converted(real)) << dry.out;
    std::vector<std::string> dryErr = lines(dry.err), realErr = lines(real.err);
    EXPECT_EQ(std::set<std::string>(dryErr.begin(), dryErr.end()),
              std::set<std::string>(realErr.begin(), realErr.end()));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

// ---------------------------------------------------------------------------
// Leftovers of a killed run

TEST_F(Workflow, StaleTemporaryFilesAreRemovedAndFreshOnesLeft) {
  writeTree();
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  const auto dayOld = fs::file_time_type::clock::now() - std::chrono::hours(24);
  const std::string stale = "creature/wolf/wolf.m2_lk.m2lk-0123abcd.tmp";
  const std::string staleSkin = "creature/wolf/wolf00.SKIN_LK.m2lk-ffffffff.tmp"; // any case
  const std::string fresh = "creature/wolf/wolf.m2_lk.m2lk-89abcdef.tmp";
  const std::string staleInPack = "pack/bear/bear.M2.m2lk-00000000.tmp";
  const std::string staleSkinInPack = "pack/bear/bear00.skin.m2lk-12345678.tmp";
  // Every file is copied under DIR, so this is the name of an output there.
  const std::string staleCopyInPack = "pack/bear/notes.txt.m2lk-01234567.tmp";
  // Files of the user's whose names look like temporary files: whatever their
  // age, none is m2lk's, so none is removed.
  const std::vector<std::string> notOurs = {
      "creature/wolf/notes_lk.tmp20241231",             // an older pattern, no output's name
      "creature/wolf/photo_lk.tmpdeadbeef",             //
      "creature/wolf/wolf.m2_lk.tmp0123abcd",           // without m2lk's mark
      "creature/wolf/wolf.m2_lk.m2lk-4567CDEF.tmp",     // not m2lk's digits
      "creature/wolf/wolf.m2_lk.m2lk-0123abc.tmp",      // one digit short
      "creature/wolf/notes.txt_lk.m2lk-01234567.tmp",   // no output of m2lk's there
      "creature/wolf/wolf.m2.m2lk-01234567.tmp",        // an output's name under DIR only
      "creature/wolf/wolf.m2_lk.m2lk-01234567.tmp.bak", // more after the suffix
      "pack/bear/report.skin.tmp20250101",              // an older pattern under DIR
      "pack/bear/notes.m2_lk.m2lk-01234567.tmp"};       // an output's name beside inputs only
  const std::vector<std::string> ours = {stale, staleSkin, staleInPack, staleSkinInPack,
                                         staleCopyInPack};
  write(fresh, kOld);
  for (const std::string& f : ours) write(f, kOld);
  for (const std::string& f : notOurs) write(f, kOld);
  for (const std::string& f : notOurs) setWritten(f, dayOld);
  for (const std::string& f : ours) setWritten(f, old);

  runResult only = batch({"-n", "--converted-only", "--into", "pack", "creature"});
  EXPECT_EQ(lines(only.err).size(), 4u) << "no copies, so no copy's temporary file: " << only.err;
  runResult dry = batch({"-n", "--into", "pack", "creature"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(lines(dry.err).size(), 5u) << dry.err;
  EXPECT_TRUE(exists(stale) && exists(staleInPack)) << "a dry run removes nothing";

  runResult r = batch({"--into", "pack", "creature"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> told = lines(r.err);
  std::set<std::string> said(told.begin(), told.end());
  std::set<std::string> want;
  for (const std::string& f : ours)
    want.insert("m2lk-batch: " + native(f) +
                ": removed a temporary file left by an interrupted run");
  EXPECT_EQ(said, want);
  for (const std::string& f : ours) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(fresh));
  for (const std::string& f : notOurs) EXPECT_TRUE(exists(f)) << f;
}

// ---------------------------------------------------------------------------
// --json

TEST_F(Workflow, JsonLinesParseOneForEachFileAndMatchTheSummary) {
  writeTree();
  write("creature/broken.m2", buildModel({1000, 2, 900})); // camera table outside the file
  write("creature/wolf/wolf00.skin_lk", kOld);
  runResult r = batch({"--json", "-v", "."});
  EXPECT_EQ(r.status, 1);
  std::vector<report> all = reports(r);
  std::map<std::string, int> counts;
  std::set<std::string> inputs;
  for (const report& x : all) {
    ++counts[x.kind + " " + x.status];
    EXPECT_TRUE(inputs.insert(x.input).second) << x.input;
    if (x.status == "converted") {
      EXPECT_EQ(x.output, x.input + "_lk");
      EXPECT_EQ(x.bytes, read(x.output).size()) << x.output;
    } else {
      EXPECT_EQ(x.bytes, 0u);
    }
  }
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(counts["model failed"], 1);
  EXPECT_EQ(counts["model converted"], 3);
  EXPECT_EQ(counts["skin converted"], 3);
  for (const report& x : all) {
    if (x.status != "failed") continue;
    EXPECT_EQ(x.reason, "camera table (2 cameras of 116 bytes at offset 900) does not lie "
                        "within the file's 1000 bytes: the model header is damaged, or the file "
                        "cut short");
  }
  EXPECT_NE(r.err.find("converted 3 models and 3 skins ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 1 failed"), std::string::npos) << r.err;
}

#ifndef _WIN32
TEST_F(Workflow, JsonKeepsNamesThatAreNotUtf8Recoverable) {
  const std::string name = "bad\xFF\xC3(\"q\"\\)";
  fs::create_directories(dir / name); // the bytes as they are
  ASSERT_TRUE(writeFile(dir.string() + "/" + name + "/wolf.m2",
                        buildModel(modelWithCamerasAtEnd(3000, 2))));
  runResult r = batch({"--json", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("bad\\udcff\\udcc3(\\\"q\\\"\\\\)"), std::string::npos) << r.out;
  std::vector<report> all = reports(r);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].input, "./" + name + "/wolf.m2");
}
#endif

// ---------------------------------------------------------------------------
// Models of other layouts than cata

TEST_F(Workflow, AMixedTreeConvertsTheCataModelsAndPassesOverTheLkOnes) {
  writeTree();
  modelShape lk = modelWithCamerasAtEnd(2000, 1);
  lk.version = 264;
  write("creature/old/lk.m2", buildModel(lk));
  skin("creature/old/lk00.skin");
  modelShape older = lk;
  older.version = 256;
  write("creature/older/older.m2", buildModel(older));
  skin("creature/older/older00.skin");
  std::map<std::string, bytes> before = contents();

  runResult quiet = batch({"."});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(lines(quiet.err),
            (std::vector<std::string>{"m2lk-batch: " + native("./creature/older/older.m2") +
                                      ": an older layout than lk (version 256)"}));
  fs::remove(dir / "creature/older/older.m2");
  fs::remove(dir / "creature/older/older00.skin");

  runResult r = batch({"-v", "--json", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("m2lk-batch: " + native("./creature/old/lk.m2") +
                       ": already in the lk layout (version 264), left as it is\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(", 1 already in the lk layout, 0 failed"), std::string::npos) << r.err;
  std::size_t passed = 0;
  for (const report& x : reports(r))
    if (x.status == "passed-over") {
      ++passed;
      EXPECT_EQ(x.input, native("./creature/old/lk.m2"));
    }
  EXPECT_EQ(passed, 1u);
  for (const char* f :
       {"creature/old/lk.m2_lk", "creature/old/lk00.skin_lk", "creature/older/older00.skin_lk"})
    EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(read("creature/old/lk.m2"), before["creature/old/lk.m2"]);
  expectConversionOf("creature/wolf/wolf.m2", "creature/wolf/wolf.m2_lk");
  expectConversionOf("creature/wolf/wolf00.skin", "creature/wolf/wolf00.skin_lk");

  // A file that is no M2 model, though named like one.
  write("creature/notes.m2", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  runResult bad = batch({"."});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(lines(bad.err),
            (std::vector<std::string>{"m2lk-batch: " + native("./creature/notes.m2") +
                                      ": not an M2 model (no MD20 signature)"}));
}

} // namespace
} // namespace m2lk

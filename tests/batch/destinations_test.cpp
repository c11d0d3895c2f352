// End-to-end: what m2lk-batch's three destinations share, each case run
// once for each: beside the inputs, a folder (--into), an archive (--mpq),
// read back with the project's reader. What is converted, copied, passed
// over or refused; skins with their models; an excluded or refused model's
// companions; -u giving what a full run gives; -n listing the plan; --json
// lines.
#include "fixture.h"
#include "mpq/carried.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;
using fixture::lkModelMismatch;
using fixture::lkSkinMismatch;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

enum class destination { beside, into, mpq };

std::string nameOf(const ::testing::TestParamInfo<destination>& info) {
  switch (info.param) {
  case destination::beside:
    return "Beside";
  case destination::into:
    return "Into";
  case destination::mpq:
    return "Mpq";
  }
  return "";
}

// The value of a JSON line's field that holds a string, or "" where it has none.
std::string field(const std::string& line, const std::string& name) {
  std::size_t at = line.find("\"" + name + "\":\"");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  std::string value;
  for (; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\') ++at;
    value += line[at];
  }
  return value;
}

// How a file the destination holds came from its input.
enum class made { converted, asItIs };

class Destinations : public treeTest, public ::testing::WithParamInterface<destination> {
protected:
  bool packs() const { return GetParam() != destination::beside; }

  runResult batch(const std::vector<std::string>& args) const {
    runOptions o;
    o.cwd = dir.string();
    return runBatch(args, o);
  }
  // A run into the destination (`tag` tells apart several of one kind, for
  // runs compared side by side) over `paths`.
  runResult runTo(std::vector<std::string> options, const std::string& tag = "",
                  const std::vector<std::string>& paths = {"data"}) const {
    if (GetParam() == destination::into) options.insert(options.end(), {"--into", "pack" + tag});
    if (GetParam() == destination::mpq)
      options.insert(options.end(), {"--mpq", "p" + tag + ".MPQ"});
    options.insert(options.end(), paths.begin(), paths.end());
    return batch(options);
  }
  // What the destination holds, by each file's name below the tree's top
  // ('/' between names), with its bytes: beside the inputs, each NAME_lk
  // below data as NAME; a folder's files; an archive's entries, read back
  // with readArchive (the run stores them as they are).
  std::map<std::string, bytes> held(const std::string& tag = "") const {
    std::map<std::string, bytes> out;
    switch (GetParam()) {
    case destination::beside:
      for (const std::string& f : files())
        if (startsWith(f, "data/") && endsWith(f, "_lk")) out[f.substr(5, f.size() - 8)] = read(f);
      break;
    case destination::into:
      for (const std::string& f : files())
        if (startsWith(f, "pack" + tag + "/")) out[f.substr(5 + tag.size())] = read(f);
      break;
    case destination::mpq: {
      if (!exists("p" + tag + ".MPQ")) break;
      archiveContents a = readArchive(at("p" + tag + ".MPQ"));
      EXPECT_EQ(a.reason, "");
      bytes archive = read("p" + tag + ".MPQ");
      for (const archiveEntry& e : a.entries) {
        EXPECT_EQ(mpq::fieldsOf(e.carried).flags & 0x00010300u, 0u)
            << e.name << " is stored as it is";
        EXPECT_LE(mpq::fieldsOf(e.carried).offset + mpq::fieldsOf(e.carried).fileSize,
                  archive.size())
            << e.name;
        std::string name = e.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        auto from = archive.begin() + static_cast<std::ptrdiff_t>(mpq::fieldsOf(e.carried).offset);
        out[name] = bytes(from, from + mpq::fieldsOf(e.carried).fileSize);
      }
      break;
    }
    }
    return out;
  }
  // The file below data that a name the destination holds comes from.
  std::string inputOf(const std::string& name) const { return "data/" + name; }
  // A listed output (a path beside the inputs or below DIR, or an archive's
  // name) as the name below the tree's top that held() gives it.
  std::string heldName(std::string listed) const {
    std::replace(listed.begin(), listed.end(), '\\', '/');
    if (GetParam() == destination::beside) return listed.substr(5, listed.size() - 8);
    if (GetParam() == destination::into) return listed.substr(5);
    return listed;
  }
  // Each file held is what `how` says of it: its input converted (and
  // checked by the oracle's rules), or its input's bytes as they are.
  void expectHeld(const std::map<std::string, made>& how) const {
    std::map<std::string, bytes> got = held();
    std::set<std::string> names, wanted;
    for (const auto& [name, content] : got) names.insert(name);
    for (const auto& [name, m] : how) wanted.insert(name);
    EXPECT_EQ(names, wanted);
    for (const auto& [name, content] : got) {
      auto it = how.find(name);
      if (it == how.end()) continue;
      bytes in = read(inputOf(name));
      if (it->second == made::asItIs) {
        EXPECT_EQ(content, in) << name << " is no copy of its input";
      } else if (endsWith(name, ".m2")) {
        EXPECT_EQ(lkModelMismatch(in, content), "") << name;
      } else {
        EXPECT_EQ(lkSkinMismatch(in, content), "") << name;
      }
    }
  }

  void model(const std::string& name, std::uint32_t version = fixture::kCataVersion,
             std::uint32_t seed = 1, std::size_t size = 3000) const {
    write(name, fixture::modelOfVersion(version, seed, size));
  }
  void skin(const std::string& name, std::int32_t records = 3, std::uint32_t seed = 2) const {
    write(name, fixture::skinOfRecords(records, seed));
  }
  // A modder's data tree, a file of each kind: cata models with skins (one
  // named in another case, one empty), animations (one in upper case) and
  // textures; an lk model with its skin; a damaged model and one of an
  // older layout, each with a skin and an animation; a skin without its
  // model; non-ASCII names and an empty file; a file named like a model
  // that is none; an excluded model (--exclude wolf.m2) with its files.
  void writeData() const {
    model("data/c/fox/fox.m2");
    skin("data/c/fox/fox00.skin");
    skin("data/c/fox/FOX01.SKIN", 5, 3);
    write("data/c/fox/fox0060-00.anim", text("anim"));
    write("data/c/fox/FOX0001-02.ANIM", text("another anim"));
    write("data/c/fox/fox.blp", text("texture"));
    model("data/c/e/e.m2", fixture::kCataVersion, 4);
    write("data/c/e/e00.skin", {});    // empty: passed over
    model("data/c/bear/bear.m2", 264); // lk
    skin("data/c/bear/bear00.skin");
    write("data/c/broken/broken.m2", fixture::buildModel({1000, 2, 900})); // damaged
    skin("data/c/broken/broken00.skin");
    write("data/c/broken/broken0000-00.anim", text("anim"));
    write("data/c/broken/broken.blp", text("texture"));
    model("data/c/old/old.m2", 260); // older than lk
    skin("data/c/old/old00.skin");
    write("data/c/old/old0060-00.anim", text("anim"));
    skin("data/c/lone/lone00.skin", 3, 7); // its model is not there
    model("data/c/dïr 狼/ëlf.m2", fixture::kCataVersion, 5);
    skin("data/c/dïr 狼/ëlf00.skin");
    write("data/c/dïr 狼/empty.blp", {});
    write("data/c/notes.m2", text("not a model at all"));
    model("data/c/wolf/wolf.m2", fixture::kCataVersion, 6);
    skin("data/c/wolf/wolf00.skin");
    write("data/c/wolf/wolf0060-00.anim", text("anim"));
    write("data/w/ground.blp", text("ground"));
  }
  // What a run of writeData with --exclude wolf.m2 gives. Beside the
  // inputs: the cata models and their skins converted, and a damaged
  // model's skins, which are cata skins. Under --into and --mpq the tree to
  // pack: the same, but nothing of a damaged model, every other file copied
  // (the lk model with its skin, a skin without its model), but the
  // companions of an excluded model or a refused one.
  std::map<std::string, made> wanted() const {
    const made c = made::converted, same = made::asItIs;
    std::map<std::string, made> w = {
        {"c/fox/fox.m2", c}, {"c/fox/fox00.skin", c}, {"c/fox/FOX01.SKIN", c},
        {"c/e/e.m2", c},     {"c/dïr 狼/ëlf.m2", c},  {"c/dïr 狼/ëlf00.skin", c},
    };
    if (!packs()) {
      w["c/broken/broken00.skin"] = c;
      return w;
    }
    for (const char* copied : {"c/fox/fox0060-00.anim", "c/fox/FOX0001-02.ANIM", "c/fox/fox.blp",
                               "c/bear/bear.m2", "c/bear/bear00.skin", "c/broken/broken.blp",
                               "c/lone/lone00.skin", "c/dïr 狼/empty.blp", "w/ground.blp"})
      w[copied] = same;
    return w;
  }
};

// The whole tree: each file converted, copied, passed over or refused as
// its destination takes it, and what the run says of each.
TEST_P(Destinations, EachFileIsConvertedCopiedPassedOverOrRefused) {
  writeData();
  runResult r = runTo({"-v", "--json", "--exclude", "wolf.m2"});
  EXPECT_EQ(r.status, 1) << r.err; // the damaged model, the older one, the stray .m2
  expectHeld(wanted());
  for (const char* refused : {"data/c/broken/broken.m2", "data/c/old/old.m2", "data/c/notes.m2"})
    EXPECT_NE(r.err.find("m2lk-batch: " + native(refused) + ": "), std::string::npos) << r.err;
  // The lk model is passed over beside the inputs, and copied as it is into
  // the tree to pack; the empty skin is passed over by all.
  std::map<std::string, std::string> statusOf;
  for (const std::string& line : lines(r.out))
    if (!field(line, "input").empty()) statusOf[field(line, "input")] = field(line, "status");
  EXPECT_EQ(statusOf[native("data/c/bear/bear.m2")], packs() ? "copied" : "passed-over");
  EXPECT_EQ(statusOf[native("data/c/e/e00.skin")], "passed-over");
  EXPECT_EQ(statusOf[native("data/c/old/old.m2")], "failed");
  EXPECT_EQ(statusOf.count(native("data/c/wolf/wolf.m2")), 0u) << "excluded";
  EXPECT_EQ(statusOf.count(native("data/c/wolf/wolf00.skin")), 0u) << "excluded with its model";
  if (!packs()) return;
  // A skin without its model is copied as it is, and said so.
  EXPECT_EQ(statusOf[native("data/c/lone/lone00.skin")], "copied");
  bool said = false;
  for (const std::string& line : lines(r.out))
    if (field(line, "input") == native("data/c/lone/lone00.skin"))
      said = field(line, "reason") == "without its model: copied as it is" &&
             field(line, "kind") == "skin";
  EXPECT_TRUE(said) << r.out;
  EXPECT_NE(r.err.find(", 1 skin without their model, copied as they are"), std::string::npos)
      << r.err;
}

// An excluded model's skins and animation files stay out with it, and so do
// a refused model's: a run writes none of them, and what an earlier run
// wrote of them stays as it was, --delete included.
TEST_P(Destinations, ExcludedAndRefusedModelsCompanionsStayAsTheyWere) {
  model("data/c/wolf/wolf.m2");
  skin("data/c/wolf/wolf00.skin");
  write("data/c/wolf/wolf0060-00.anim", text("anim"));
  model("data/c/old/old.m2", fixture::kCataVersion, 3);
  skin("data/c/old/old00.skin");
  write("data/c/old/old0060-00.anim", text("anim"));
  model("data/c/fox/fox.m2", fixture::kCataVersion, 4);
  ASSERT_EQ(runTo({}).status, 0);
  const std::map<std::string, bytes> before = held();
  ASSERT_EQ(before.count("c/wolf/wolf00.skin"), 1u);
  ASSERT_EQ(before.count("c/old/old00.skin"), 1u);
  // Each changed since: the old model is of an older layout now, refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  model("data/c/old/old.m2", 260);
  skin("data/c/old/old00.skin", 4);
  skin("data/c/wolf/wolf00.skin", 5);
  write("data/c/wolf/wolf0060-00.anim", text("a new anim"));
  std::vector<std::string> options = {"--exclude", "wolf.m2"};
  if (packs()) options.push_back("--delete");
  runResult r = runTo(options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(held(), before);
  // Into a new destination, nothing of either.
  if (GetParam() == destination::beside) return;
  EXPECT_EQ(runTo({"--exclude", "wolf.m2"}, "2").status, 1);
  std::set<std::string> names;
  for (const auto& [name, content] : held("2")) names.insert(name);
  EXPECT_EQ(names, std::set<std::string>{"c/fox/fox.m2"});
}

// A dry run writes nothing, lists the same in the same order every time
// (with any number of jobs), and lists what the run then writes: each file
// (beside the inputs and under --into, INPUT -> OUTPUT; in an archive, its
// name, in the archive's order) and with --json the same statuses. Beside
// the inputs it reads no more of a model than its layout, so it lists the
// damaged cata model, which the run then fails.
TEST_P(Destinations, ADryRunListsWhatARunWrites) {
  writeData();
  for (int i = 0; i < 30; ++i) model("data/many/m" + std::to_string(i) + ".m2");
  const std::set<std::string> before = files();
  runResult dry = runTo({"-n", "-j", "8", "--exclude", "wolf.m2"});
  EXPECT_EQ(dry.status, 1) << "the refused models, as a run says: " << dry.err;
  EXPECT_EQ(files(), before) << "nothing written";
  runResult again = runTo({"-n", "-j", "8", "--exclude", "wolf.m2"});
  EXPECT_EQ(again.out, dry.out);
  EXPECT_EQ(again.err, dry.err);
  std::vector<std::string> listed = lines(dry.out);
  if (GetParam() == destination::mpq) {
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << dry.out;
  }
  std::set<std::string> names;
  for (const std::string& line : listed) {
    std::size_t arrow = line.find(" -> ");
    names.insert(heldName(arrow == std::string::npos ? line : line.substr(arrow + 4)));
  }
  EXPECT_EQ(names.size(), listed.size()) << "each once: " << dry.out;
  EXPECT_EQ(names.count("c/fox/FOX01.SKIN"), 1u) << dry.out;

  runResult dryJson = runTo({"-n", "-j", "8", "--json", "--exclude", "wolf.m2"});
  EXPECT_EQ(runTo({"-n", "-j", "8", "--json", "--exclude", "wolf.m2"}).out, dryJson.out);
  runResult real = runTo({"--json", "--exclude", "wolf.m2"});
  EXPECT_EQ(real.status, dry.status) << real.err;
  std::set<std::string> written;
  for (const auto& [name, content] : held()) written.insert(name);
  const int unseen = packs() ? 0 : 1; // what a dry run cannot tell
  if (!packs()) written.insert("c/broken/broken.m2");
  EXPECT_EQ(names, written);
  auto statuses = [](const runResult& r) {
    std::map<std::string, int> s;
    for (const std::string& line : lines(r.out)) {
      // A skin is told with its model, but one without a model, copied as it is.
      if (field(line, "kind") == "skin" && field(line, "input").find("lone") == std::string::npos) {
        EXPECT_NE(field(line, "model"), "") << line;
      }
      if (field(line, "kind") != "archive") ++s[field(line, "status")];
    }
    return s;
  };
  std::map<std::string, int> planned = statuses(dryJson), done = statuses(real);
  EXPECT_EQ(planned["would-convert"], done["converted"] + unseen);
  EXPECT_EQ(planned["would-copy"], done["copied"]);
  EXPECT_EQ(planned["failed"], done["failed"] - unseen);
  EXPECT_EQ(planned["would-convert"], 30 + (packs() ? 6 : 8)) << dryJson.out;
  EXPECT_EQ(done["failed"], 3) << "broken, old, notes: " << real.out;
  EXPECT_EQ(planned["would-copy"], packs() ? 9 : 0) << dryJson.out;
}

// --json: one line for each file handled, each input once, with -u too
// where files older than the destination are new to it (among them a
// refused model, an lk one and an empty skin, which are planned once).
TEST_P(Destinations, JsonSaysOneLineForEachFile) {
  model("data/c/wolf/wolf.m2");
  skin("data/c/wolf/wolf00.skin");
  ASSERT_EQ(runTo({}).status, 0);
  model("data/c/fox/fox.m2", fixture::kCataVersion, 3);
  write("data/c/fox/fox00.skin", {});
  model("data/c/old/old.m2", 260);
  model("data/c/bear/bear.m2", 264);
  write("data/w/ground.blp", text("ground"));
  for (const char* f : {"data/c/fox/fox.m2", "data/c/fox/fox00.skin", "data/c/old/old.m2",
                        "data/c/bear/bear.m2", "data/w/ground.blp"})
    fs::last_write_time(pathOf(f), fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-u", "--json", "--converted-only"},
        std::vector<std::string>{"--json"}}) {
    std::vector<std::string> o = options;
    if (!packs() && o.back() == "--converted-only") o.pop_back();
    runResult r = runTo(o);
    EXPECT_EQ(r.status, 1) << r.err;
    std::map<std::string, int> times;
    for (const std::string& line : lines(r.out)) {
      EXPECT_TRUE(startsWith(line, "{\"input\":") && endsWith(line, "}")) << line;
      if (field(line, "kind") != "archive") ++times[field(line, "input")];
    }
    for (const auto& [input, n] : times) EXPECT_EQ(n, 1) << input << "\n" << r.out;
    for (const char* input : {"data/c/fox/fox.m2", "data/c/fox/fox00.skin", "data/c/old/old.m2",
                              "data/c/bear/bear.m2", "data/c/wolf/wolf.m2"})
      EXPECT_EQ(times.count(native(input)), 1u) << input << "\n" << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "old.m2 once: " << r.err;
  }
}

// A skin whose model is gone: beside the inputs its output stays the
// converted one (a skin alone is no input there); in the tree to pack it
// goes in raw again under -u, though its time says nothing changed, as a
// full run puts it.
TEST_P(Destinations, UpdateTakesASkinWhoseModelIsGoneAsAFullRunDoes) {
  model("data/c/wolf.m2");
  skin("data/c/wolf00.skin");
  auto runs = [&] {
    EXPECT_EQ(runTo({"-u"}, "U").status, 0);
    std::map<std::string, bytes> update = held("U");
    EXPECT_EQ(runTo({}, "F").status, 0);
    EXPECT_EQ(update, held("F"));
    if (GetParam() == destination::mpq) {
      EXPECT_EQ(read("pU.MPQ"), read("pF.MPQ"));
    }
    return update;
  };
  EXPECT_NE(runs()["c/wolf00.skin"], read("data/c/wolf00.skin")) << "converted";
  fs::remove(pathOf("data/c/wolf.m2"));
  std::map<std::string, bytes> after = runs();
  EXPECT_EQ(after.count("c/wolf.m2"), 1u) << "its older output stays";
  EXPECT_EQ(after.size(), 2u);
  if (packs()) {
    EXPECT_EQ(after["c/wolf00.skin"], read("data/c/wolf00.skin")) << "copied as it is";
  } else {
    EXPECT_NE(after["c/wolf00.skin"], read("data/c/wolf00.skin")) << "still the converted one";
  }
}

// -u gives what a full run gives, whatever changed: each step changes the
// data tree at random (a file edited, added, removed or renamed, a model's
// layout changed or damaged), then an -u run and a full run must give the
// same: into a tree and an archive of their own each (stored, and
// compressed), with --delete, which keeps either from holding what no
// input maps to any more; beside the inputs, one after the other. A file
// renamed onto a name whose output stands keeps an older time than it, the
// case that -u does not see, and is not made.
TEST_P(Destinations, UpdateGivesWhatAFullRunGivesOverRandomChanges) {
  std::mt19937 random(20261224);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> folders = {"data/c/a/", "data/c/b/", "data/w/"};
  const std::vector<std::string> bases = {"wolf", "fox", "bear"};
  std::uint32_t seed = 10;
  auto someFile = [&](const std::string& wanted) {
    std::vector<std::string> found;
    for (const std::string& f : files())
      if (startsWith(f, "data/") && !endsWith(f, "_lk") && (wanted.empty() || endsWith(f, wanted)))
        found.push_back(f);
    return found.empty() ? std::string() : found[pick(found.size())];
  };
  for (const std::string& f : folders) {
    model(f + "wolf.m2", fixture::kCataVersion, ++seed);
    skin(f + "wolf00.skin", 3, ++seed);
    write(f + "tex.blp", text("texture"));
  }
  const std::vector<std::string> deleting =
      packs() ? std::vector<std::string>{"--delete"} : std::vector<std::string>{};
  std::vector<std::string> done;
  for (int step = 0; step < 40; ++step) {
    std::string folder = folders[pick(folders.size())];
    std::string base = bases[pick(bases.size())];
    switch (pick(9)) {
    case 0: // a model added, or rewritten
      model(folder + base + ".m2", fixture::kCataVersion, ++seed);
      done.push_back("model " + folder + base);
      break;
    case 1: // a skin added, or rewritten, with or without its model
      skin(folder + base + "0" + std::to_string(pick(3)) + ".skin", 2 + static_cast<int>(pick(3)),
           ++seed);
      done.push_back("skin " + folder + base);
      break;
    case 2: // an animation file
      write(folder + base + "0060-00.anim", text("anim " + std::to_string(++seed)));
      done.push_back("anim " + folder + base);
      break;
    case 3: // a model turned lk, or of an older layout
      model(folder + base + ".m2", pick(2) ? 264 : 260, ++seed);
      done.push_back("layout " + folder + base);
      break;
    case 4: // a model damaged
      write(folder + base + ".m2", fixture::buildModel({1000, 2, 900}));
      done.push_back("damaged " + folder + base);
      break;
    case 5:
    case 6: { // a file removed
      std::string f = someFile(pick(2) ? ".m2" : "");
      if (!f.empty()) fs::remove(pathOf(f));
      done.push_back("removed " + f);
      break;
    }
    case 7: { // a model renamed, keeping its time, to a name no file has
      std::string f = someFile(".m2");
      std::string to = folder + bases[pick(bases.size())] + ".m2";
      if (f.empty() || exists(to) || exists(to + "_lk")) break;
      fs::create_directories(pathOf(to).parent_path());
      fs::rename(pathOf(f), pathOf(to));
      done.push_back("renamed " + f + " to " + to);
      break;
    }
    default: // a texture edited
      write(folder + "tex.blp", text("texture " + std::to_string(++seed)));
      done.push_back("texture " + folder);
      break;
    }
    // Past the file system's grain of time, so that an output written next
    // is newer than the change.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SCOPED_TRACE("after step " + std::to_string(step) + ": " + done.back());
    std::vector<std::string> update = deleting, full = deleting;
    update.push_back("-u");
    runResult u = runTo(update, "U");
    std::map<std::string, bytes> fromUpdate = held("U");
    runResult f = runTo(full, "F");
    // An archive left up to date tells no refusal again: a refused model
    // whose older entry it holds is not read.
    ASSERT_TRUE(u.status == f.status ||
                (GetParam() == destination::mpq && u.status == 0 && f.status == 1))
        << u.err << f.err;
    ASSERT_EQ(fromUpdate, held("F"));
    if (GetParam() != destination::mpq) continue;
    ASSERT_EQ(read("pU.MPQ"), read("pF.MPQ"));
    update.push_back("--compress");
    full.push_back("--compress");
    runResult uc = runTo(update, "UC");
    runResult fc = runTo(full, "FC");
    ASSERT_TRUE(uc.status == fc.status || (uc.status == 0 && fc.status == 1)) << uc.err << fc.err;
    ASSERT_EQ(read("pUC.MPQ"), read("pFC.MPQ"));
  }
}

// Names that are one file in one folder (hard links, as a deduplicating
// tool leaves them: two models of the same bytes, and skins of theirs) are
// each an input of their own: each gets its output and its line. The same
// name reached twice (the same PATH given twice, a folder and its subfolder,
// a file PATH inside a folder PATH) still gets one.
TEST_P(Destinations, HardLinkedNamesAreEachAnInput) {
  model("data/c/wolf/wolf.m2");
  skin("data/c/wolf/wolf00.skin");
  skin("data/c/wolf/wolf01.skin", 4, 3);
  skin("data/c/wolf/fox01.skin", 5, 4);
  try {
    fs::create_hard_link(pathOf("data/c/wolf/wolf.m2"), pathOf("data/c/wolf/fox.m2"));
    fs::create_hard_link(pathOf("data/c/wolf/wolf00.skin"), pathOf("data/c/wolf/fox00.skin"));
    // A skin of a model in another folder, one file with wolf's skin.
    model("data/c/cub/cub.m2", fixture::kCataVersion, 5);
    fs::create_hard_link(pathOf("data/c/wolf/wolf01.skin"), pathOf("data/c/cub/cub00.skin"));
  } catch (const fs::filesystem_error& e) {
    GTEST_SKIP() << "no hard links here: " << e.what();
  }
  const made c = made::converted;
  const std::map<std::string, made> all = {
      {"c/wolf/wolf.m2", c}, {"c/wolf/wolf00.skin", c}, {"c/wolf/wolf01.skin", c},
      {"c/wolf/fox.m2", c},  {"c/wolf/fox00.skin", c},  {"c/wolf/fox01.skin", c},
      {"c/cub/cub.m2", c},   {"c/cub/cub00.skin", c},
  };
  std::vector<std::vector<std::string>> reaches = {{"data"}, {"data", "data"}};
  if (!packs()) // elsewhere another PATH places its files elsewhere
    reaches.push_back({"data", native("data/c"), native("data/c/wolf/fox.m2")});
  for (const std::vector<std::string>& paths : reaches) {
    SCOPED_TRACE(paths.size());
    for (const std::string& f : files())
      if (endsWith(f, "_lk")) fs::remove(pathOf(f));
    fs::remove_all(pathOf("pack"));
    fs::remove(pathOf("p.MPQ"));
    runResult r = runTo({"--json"}, "", paths);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectHeld(all);
    // One line for each input, each of them written.
    std::map<std::string, int> linesOf;
    for (const std::string& line : lines(r.out)) {
      if (field(line, "input").empty()) continue;
      ++linesOf[field(line, "input")];
      EXPECT_EQ(field(line, "status"), "converted") << line;
    }
    EXPECT_EQ(linesOf.size(), all.size()) << r.out;
    for (const auto& [name, m] : all) EXPECT_EQ(linesOf[native(inputOf(name))], 1) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EachDestination, Destinations,
                         ::testing::Values(destination::beside, destination::into,
                                           destination::mpq),
                         nameOf);

} // namespace
} // namespace m2lk::testing

// End-to-end: m2lk-batch --from DATA, through the built program, over
// client Data folders built here: what each game path takes (a folder, a
// file, a pattern, in any case and with either separator), a model with
// what it names brought along and what the archives lack reported, the two
// destinations holding the same bytes, -n, -u, the locale, and the
// refusals before anything is written.
#include "fixture.h"
#include "hand_archive.h"
#include "mpq/carried.h"
#include "mpq/format.h"
#ifdef M2LK_HAVE_PTCH
#include "patch_entry.h"
#include "ptch_builder.h"
#endif
#ifdef M2LK_HAVE_CLIENT_FOLDER
#include "client_folder.h"
#endif
#include "run.h"
#include "text.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

namespace m2lk::testing {
namespace {

using fixture::bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// An archive of the client: its files' names (as the (listfile) spells
// them) and contents, stored as they are.
struct clientArchive {
  std::string path; // below the client folder, '/' between names
  std::vector<std::pair<std::string, bytes>> files;
  // Entries of other kinds: incremental patches, deletion markers.
  std::vector<fixture::handFile> others = {};
};

bytes archiveOf(const clientArchive& a) {
  fixture::handArchive h;
  h.version = 0;
  // At most half full, as writers keep it.
  h.hashEntries = 64;
  while (h.hashEntries < 2 * (a.files.size() + a.others.size() + 1)) h.hashEntries *= 2;
  for (const auto& [name, content] : a.files) h.files.push_back({name, content});
  for (const fixture::handFile& f : a.others) h.files.push_back(f);
  return fixture::build(h).file;
}

// A deletion marker of `name`.
fixture::handFile deleted(const std::string& name) {
  return {name, {}, mpq::kFileExists | mpq::kFileDeletion, 0, 0, true};
}

// The model of the wolf: two skin profiles, a sequence that keeps its data
// in an animation file and one that does not, a texture the archives hold,
// one they lack, and one of another type (no name).
bytes wolfModel() {
  fixture::namingModel m;
  m.skinProfiles = 2;
  m.sequences = {{0, 0, 0}, {4, 0, 0x20}, {5, 1, 0}};
  m.textures = {{0, "Creature\\Wolf\\WolfSkin.blp"}, {0, "Creature\\Wolf\\WolfGone.blp"}, {1, ""}};
  m.seed = 7;
  return fixture::buildNamingModel(m);
}

bytes bearModel() {
  fixture::namingModel m;
  m.skinProfiles = 1;
  m.seed = 9;
  return fixture::buildNamingModel(m);
}

bytes skinOf(std::uint32_t seed) { return fixture::skinOfRecords(3, seed); }

class FromClient : public treeTest {
protected:
  // The client's base archives, as most tests take them.
  std::vector<clientArchive> client() const {
    return {
        {"world.MPQ", {{"World\\Maps\\Azeroth\\Azeroth.wdt", text("world")}}},
        {"art.MPQ",
         {{"Creature\\Wolf\\Wolf.m2", wolfModel()},
          {"Creature\\Wolf\\Wolf00.skin", skinOf(3)},
          {"Creature\\Wolf\\Wolf01.skin", skinOf(4)},
          {"Creature\\Wolf\\Wolf0000-00.anim", text("anim 0")},
          {"Creature\\Wolf\\WolfSkin.blp", text("BLP2 wolf")},
          {"Creature\\Wolf\\Readme.txt", text("a file of no model")},
          // No skin of the wolf's (past 03): a file of its folder, copied.
          {"Creature\\Wolf\\Wolf07.skin", text("not a skin")},
          {"Creature\\Bear\\Bear.m2", bearModel()},
          {"Creature\\Bear\\BearFur.blp", text("BLP2 bear")}}},
        {"enUS/locale-enUS.MPQ", {{"Interface\\Glue\\Words.txt", text("words")}}},
    };
  }
  void lay(const std::vector<clientArchive>& archives, const std::string& top = "cata/Data") {
    for (const clientArchive& a : archives) write(top + "/" + a.path, archiveOf(a));
  }
  runResult batch(std::vector<std::string> args) const {
    runOptions o;
    o.cwd = dir.string();
    return runBatch(args, o);
  }
  // The files below `top`, by their path there, with their bytes.
  std::map<std::string, bytes> tree(const std::string& top) const {
    std::map<std::string, bytes> out;
    for (const std::string& f : files())
      if (startsWith(f, top + "/")) out[f.substr(top.size() + 1)] = read(f);
    return out;
  }
  // The entries of an archive the run wrote (stored as they are), by their
  // names with '/' between folders.
  std::map<std::string, bytes> entries(const std::string& name) const {
    std::map<std::string, bytes> out;
    archiveContents a = readArchive(at(name));
    EXPECT_EQ(a.reason, "");
    bytes archive = read(name);
    for (const archiveEntry& e : a.entries) {
      std::string n = e.name;
      std::replace(n.begin(), n.end(), '\\', '/');
      const auto f = mpq::fieldsOf(e.carried);
      if (f.offset + f.fileSize > archive.size()) {
        ADD_FAILURE() << e.name << " lies outside its archive";
        continue;
      }
      auto from = archive.begin() + static_cast<std::ptrdiff_t>(f.offset);
      out[n] = bytes(from, from + f.fileSize);
    }
    return out;
  }
  static std::set<std::string> names(const std::map<std::string, bytes>& m) {
    std::set<std::string> out;
    for (const auto& [n, b] : m) out.insert(n);
    return out;
  }
};

bytes converted(const bytes& in, fileType type) {
  conversion c = type == fileType::model ? convertModel(in) : convertSkin(in);
  EXPECT_EQ(c.reason, "");
  return c.bytes;
}

// What each kind of game path takes, in any case and with either separator:
// a folder (its files, a model with what it names), a file (a model with
// what it names), a pattern.
TEST_F(FromClient, EachGamePathTakesItsFiles) {
  lay(client());
  const std::set<std::string> wolf = {
      "Creature/Wolf/Wolf.m2",          "Creature/Wolf/Wolf00.skin",  "Creature/Wolf/Wolf01.skin",
      "Creature/Wolf/Wolf0000-00.anim", "Creature/Wolf/WolfSkin.blp",
  };
  std::set<std::string> wolfFolder = wolf;
  wolfFolder.insert("Creature/Wolf/Readme.txt");
  wolfFolder.insert("Creature/Wolf/Wolf07.skin");
  const std::set<std::string> bear = {"Creature/Bear/Bear.m2"};
  std::set<std::string> bearFolder = bear;
  bearFolder.insert("Creature/Bear/BearFur.blp");
  auto joined = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const struct {
    std::vector<std::string> paths;
    std::set<std::string> taken;
  } cases[] = {
      {{"creature/wolf"}, wolfFolder},
      {{"CREATURE\\WOLF\\"}, wolfFolder},
      {{"creature/bear/bear.m2"}, bear},
      {{"Creature\\Wolf\\wolf.M2"}, wolf},
      {{"creature/*/bear*.m2"}, bear},
      {{"creature/w?lf/*.m2", "creature/bear"}, joined(wolf, bearFolder)},
      {{"creature"}, joined(wolfFolder, bearFolder)},
      {{"creature/wolf/wolf.m2", "creature/wolf"}, wolfFolder}, // one name taken once
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "out" + std::to_string(n++);
    SCOPED_TRACE(out + ": " + c.paths[0]);
    std::vector<std::string> args = {"--from", "cata/Data", "--into", out};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    runResult r = batch(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, bytes> got = tree(out);
    EXPECT_EQ(names(got), c.taken);
    if (got.count("Creature/Wolf/Wolf.m2")) {
      EXPECT_EQ(got["Creature/Wolf/Wolf.m2"], converted(wolfModel(), fileType::model));
      EXPECT_EQ(got["Creature/Wolf/Wolf00.skin"], converted(skinOf(3), fileType::skin));
      EXPECT_EQ(got["Creature/Wolf/Wolf01.skin"], converted(skinOf(4), fileType::skin));
      EXPECT_EQ(got["Creature/Wolf/Wolf0000-00.anim"], text("anim 0"));
      EXPECT_EQ(got["Creature/Wolf/WolfSkin.blp"], text("BLP2 wolf"));
    }
    if (got.count("Creature/Bear/Bear.m2")) {
      EXPECT_EQ(got["Creature/Bear/Bear.m2"], converted(bearModel(), fileType::model));
    }
    // Nothing of the run's staging is left.
    for (const std::string& f : files()) EXPECT_EQ(f.find(".m2lk-"), std::string::npos) << f;
  }
}

// --exclude matches game names, with '/' between folders: a file left out
// is neither written nor brought by a model, and a model left out takes
// its skins and animation files with it.
TEST_F(FromClient, ExcludeMatchesGameNames) {
  lay(client());
  const struct {
    std::vector<std::string> excludes;
    std::set<std::string> written;
  } cases[] = {
      {{"*.blp"},
       {"Creature/Wolf/Wolf.m2", "Creature/Wolf/Wolf00.skin", "Creature/Wolf/Wolf01.skin",
        "Creature/Wolf/Wolf0000-00.anim", "Creature/Wolf/Readme.txt", "Creature/Wolf/Wolf07.skin",
        "Creature/Bear/Bear.m2"}},
      {{"Wolf.m2", "Bear"},
       {"Creature/Wolf/WolfSkin.blp", "Creature/Wolf/Readme.txt", "Creature/Wolf/Wolf07.skin"}},
      {{"Creature/Wolf/*.skin", "Readme.txt"},
       {"Creature/Wolf/Wolf.m2", "Creature/Wolf/Wolf0000-00.anim", "Creature/Wolf/WolfSkin.blp",
        "Creature/Bear/Bear.m2", "Creature/Bear/BearFur.blp"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "out" + std::to_string(n++);
    SCOPED_TRACE(out);
    std::vector<std::string> args = {"--from", "cata/Data", "--into", out};
    for (const std::string& e : c.excludes) {
      args.push_back("--exclude");
      args.push_back(e);
    }
    args.push_back("creature");
    runResult r = batch(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(tree(out)), c.written);
  }
}

// What a model names and the archives lack is reported, per model, in
// words and in --json, and fails nothing; what the chain holds still comes.
TEST_F(FromClient, WhatAModelNamesAndTheArchivesLackIsReported) {
  lay(client());
  runResult r = batch({"--from", "cata", "--into", "out", "creature"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The wolf lacks a texture and the animation file of sequence 5-1; the
  // bear lacks its one skin.
  EXPECT_NE(r.err.find("m2lk-batch: Creature\\Wolf\\Wolf.m2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Creature\\Wolf\\WolfGone.blp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Creature\\Wolf\\Wolf0005-01.anim"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("m2lk-batch: Creature\\Bear\\Bear.m2: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Creature\\Bear\\Bear00.skin"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Wolf0004-00.anim"), std::string::npos)
      << "a sequence whose data is in the model needs no file: " << r.err;

  runResult j = batch({"--from", "cata", "--into", "json", "--json", "creature/wolf"});
  EXPECT_EQ(j.status, 0) << j.err;
  std::string incomplete;
  for (const std::string& line : lines(j.out))
    if (line.find("\"status\":\"incomplete\"") != std::string::npos) incomplete = line;
  EXPECT_NE(incomplete.find("\"input\":\"Creature\\\\Wolf\\\\Wolf.m2\""), std::string::npos)
      << incomplete;
  EXPECT_NE(incomplete.find("\"missing\":[\"Creature\\\\Wolf\\\\Wolf0005-01.anim\","
                            "\"Creature\\\\Wolf\\\\WolfGone.blp\"]"),
            std::string::npos)
      << j.out;
  // The model's own line names it by its game name.
  EXPECT_NE(j.out.find("{\"input\":\"Creature\\\\Wolf\\\\Wolf.m2\",\"output\":"), std::string::npos)
      << j.out;
  EXPECT_EQ(j.err, "") << "with --json, nothing on standard error";
}

// --into and --mpq write the same bytes under the same names; -n lists
// them and writes nothing; -u finds the second run up to date.
TEST_F(FromClient, TheTwoDestinationsHoldTheSameFilesAndRunAgainUpToDate) {
  lay(client());
  runResult into = batch({"--from", "cata/Data", "--into", "out", "creature", "world"});
  ASSERT_EQ(into.status, 0) << into.err;
  runResult mpq = batch({"--from", "cata/Data", "--mpq", "patch-Z.MPQ", "creature", "world"});
  ASSERT_EQ(mpq.status, 0) << mpq.err;
  std::map<std::string, bytes> tree = this->tree("out"), held = entries("patch-Z.MPQ");
  EXPECT_EQ(held, tree);
  EXPECT_EQ(tree.size(), 10u);

  // A dry run writes nothing anywhere: not even in the system's temporary
  // folder, here a file, where no folder can be made.
  write("not-a-folder", text("a file"));
  const std::string notAFolder = pathOf("not-a-folder").string();
  for (const char* destination : {"--into", "--mpq"}) {
    SCOPED_TRACE(destination);
    const bool archive = std::string(destination) == "--mpq";
    const std::string target = archive ? "dry.MPQ" : "dry";
    const std::set<std::string> before = files();
    runOptions o;
    o.cwd = dir.string();
    o.environment = {{"TMPDIR", notAFolder}, {"TEMP", notAFolder}, {"TMP", notAFolder}};
    runResult dry =
        runBatch({"-n", "--from", "cata/Data", destination, target, "creature", "world"}, o);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(files(), before) << "a dry run writes nothing";
    EXPECT_FALSE(exists(target)) << "nor makes a folder";
    for (const std::string& name : names(tree)) {
      std::string shown = native(name);
      if (archive) std::replace(shown.begin(), shown.end(), '/', '\\');
      EXPECT_NE(dry.out.find(shown), std::string::npos) << name << " not listed:\n" << dry.out;
    }
  }

  for (const auto& [destination, target] :
       {std::pair<std::string, std::string>{"--into", "out"}, {"--mpq", "patch-Z.MPQ"}}) {
    SCOPED_TRACE(destination);
    const std::map<std::string, bytes> before =
        destination == "--mpq" ? entries(target) : this->tree(target);
    runResult again =
        batch({"-u", "--json", "--from", "cata/Data", destination, target, "creature", "world"});
    EXPECT_EQ(again.status, 0) << again.err;
    for (const std::string& line : lines(again.out)) {
      if (line.find("\"status\":\"incomplete\"") != std::string::npos) continue;
      EXPECT_NE(line.find("\"status\":\"up-to-date\""), std::string::npos) << line;
    }
    EXPECT_EQ(destination == "--mpq" ? entries(target) : this->tree(target), before);
  }
  // A companion's output gone: -u writes it again, and it alone.
  ASSERT_TRUE(exists("out/Creature/Wolf/Wolf01.skin"));
  std::filesystem::remove(pathOf("out/Creature/Wolf/Wolf01.skin"));
  runResult gone = batch({"-u", "-v", "--from", "cata/Data", "--into", "out", "creature", "world"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out,
            "Creature\\Wolf\\Wolf01.skin -> " + native("out/Creature/Wolf/Wolf01.skin") + "\n");
  EXPECT_EQ(this->tree("out"), tree);
}

// -u --mpq after the client's chain changed: only what a newer archive of
// the chain gives (a texture, a skin, a model, a new file) or what FILE
// lacks is read again, and the archive written equals a full run's;
// what no newer archive touches is told up to date.
TEST_F(FromClient, UpdateAfterTheChainChangedGivesWhatAFullRunGives) {
  fixture::namingModel other;
  other.skinProfiles = 1;
  other.textures = {{0, "Creature\\Bear\\BearFur.blp"}};
  other.seed = 11;
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, bytes>>>> cases = {
      {"a texture", {{"Creature\\Wolf\\WolfSkin.blp", text("BLP2 wolf, newer")}}},
      {"a skin", {{"Creature\\Wolf\\Wolf01.skin", skinOf(5)}}},
      {"a model", {{"Creature\\Bear\\Bear.m2", fixture::buildNamingModel(other)}}},
      {"a new file", {{"Creature\\Wolf\\Newer.txt", text("new")}}},
      {"nothing taken", {{"Sound\\Music\\Tune.mp3", text("tune")}}},
  };
  namespace fs = std::filesystem;
  for (const auto& [what, changed] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    lay(client());
    runResult first = batch({"--from", "cata/Data", "--mpq", "patch-Z.MPQ", "creature", "world"});
    ASSERT_EQ(first.status, 0) << first.err;
    // The chain older than FILE, then an update newer than it.
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& f : files())
      if (startsWith(f, "cata/")) fs::last_write_time(pathOf(f), now - std::chrono::hours(2));
    fs::last_write_time(pathOf("patch-Z.MPQ"), now - std::chrono::hours(1));
    lay({{"wow-update-base-15211.MPQ", changed}});
    runResult update =
        batch({"-u", "--json", "--from", "cata/Data", "--mpq", "patch-Z.MPQ", "creature", "world"});
    ASSERT_EQ(update.status, 0) << update.err;
    runResult full = batch({"--from", "cata/Data", "--mpq", "full.MPQ", "creature", "world"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(entries("patch-Z.MPQ"), entries("full.MPQ"));
    // The world's file, which no update touches, is taken from FILE as it is.
    bool kept = false;
    for (const std::string& line : lines(update.out))
      kept |= line.find("Azeroth.wdt") != std::string::npos &&
              line.find("\"status\":\"up-to-date\"") != std::string::npos;
    EXPECT_TRUE(kept) << update.out;
    const bool touched = std::string(what) != "nothing taken";
    EXPECT_EQ(update.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\"") ==
                  std::string::npos,
              touched)
        << update.out;
    EXPECT_EQ(files().count("patch-Z.MPQ"), 1u);
    for (const std::string& f : files())
      EXPECT_FALSE(f.find("from.m2lk-") != std::string::npos) << f << " left";
  }
}

// Game names that no path on Windows can hold (a part ending in a dot or
// a space, a ':', a device's name) fail alone there, each in one line, the
// others written; elsewhere they are written as they are.
TEST_F(FromClient, NamesThatWindowsCannotHoldFailAloneThere) {
  const std::vector<std::string> odd = {"Odd\\Space.txt ", "Odd\\Dot.", "Odd\\a:b.txt",
                                        "Odd\\CON.txt", "Odd\\Com1"};
  clientArchive art{"art.MPQ", {{"Odd\\Plain.txt", text("plain")}}};
  for (const std::string& name : odd) art.files.push_back({name, text(name)});
  lay({art});
  runResult r = batch({"--from", "cata/Data", "--into", "out", "odd"});
  EXPECT_TRUE(exists("out/Odd/Plain.txt"));
#ifdef _WIN32
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> said = lines(r.err);
  ASSERT_EQ(said.size(), odd.size()) << r.err;
  for (const std::string& name : odd) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [&](const std::string& l) {
                              return startsWith(l, "m2lk-batch: " + name + ": ");
                            }),
              1)
        << r.err;
  }
#else
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : odd) {
    std::string path = "out/" + name;
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(read(path), text(name)) << name;
  }
#endif
}

// The locale: the one folder of locale archives, or the one --locale
// names; several and none asked for are refused before anything is
// written, as a folder that holds no client is.
TEST_F(FromClient, TheLocaleIsTheOneThereOrTheOneAskedFor) {
  std::vector<clientArchive> archives = client();
  archives.push_back({"deDE/locale-deDE.MPQ", {{"Interface\\Glue\\Worte.txt", text("Worte")}}});
  lay(archives);
  runResult several = batch({"--from", "cata/Data", "--into", "out", "interface"});
  EXPECT_EQ(several.status, 2) << several.err;
  EXPECT_TRUE(startsWith(several.err, "m2lk-batch: cata/Data: ")) << several.err;
  EXPECT_EQ(lines(several.err).size(), 1u) << several.err;
  EXPECT_FALSE(exists("out"));

  const struct {
    const char* locale;
    const char* file;
  } cases[] = {{"enUS", "Interface/Glue/Words.txt"}, {"deDE", "Interface/Glue/Worte.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    std::string out = std::string("out-") + c.locale;
    runResult r = batch({"--from", "cata/Data", "--locale", c.locale, "--into", out, "interface"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names(tree(out)), std::set<std::string>{c.file});
  }

  // The folder that holds the Data folder, its name in any case.
  lay(client(), "lower/data");
  runResult holder = batch({"--from", "lower", "--into", "out-lower", "interface"});
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_EQ(names(tree("out-lower")), std::set<std::string>{"Interface/Glue/Words.txt"});

  runResult unknown = batch({"--from", "cata/Data", "--locale", "frFR", "--into", "out", "x"});
  EXPECT_EQ(unknown.status, 2) << unknown.err;
  runResult none = batch({"--from", "nowhere", "--into", "out", "x"});
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_TRUE(startsWith(none.err, "m2lk-batch: nowhere: ")) << none.err;
  EXPECT_FALSE(exists("out"));
}

// A PATH that takes nothing fails on its own, and the others are written;
// --from without a destination, or with --delete, is a mistaken command
// line; an archive of the chain that cannot be read fails the run before
// anything is written.
TEST_F(FromClient, RefusalsAndFailures) {
  lay(client());
  runResult r = batch({"--from", "cata/Data", "--into", "out", "creature/bear", "creature/cat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err)[0],
            "m2lk-batch: creature/cat: the client's archives hold nothing it names");
  EXPECT_TRUE(exists("out/Creature/Bear/Bear.m2"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--from", "cata/Data", "creature"},
           {"--from", "cata/Data", "--into", "o", "--delete", "creature"},
           {"--from", "cata/Data", "-R", "--into", "o", "creature"},
           {"--locale", "enUS", "--into", "o", "creature"}}) {
    runResult bad = batch(args);
    EXPECT_EQ(bad.status, 2) << args[0];
    EXPECT_NE(bad.err.find("Try 'm2lk-batch --help'"), std::string::npos) << bad.err;
  }
  EXPECT_NE(batch({"--from", "cata/Data", "creature"}).err.find("--from takes --into or --mpq"),
            std::string::npos);
  EXPECT_FALSE(exists("o"));

  // A FILE the archive's destination refuses (no MPQ archive) is left as it
  // is, and nothing of the run's staging stays beside it.
  write("kept/p.MPQ", text("not an archive"));
  runResult notArchive = batch({"--from", "cata/Data", "--mpq", "kept/p.MPQ", "creature"});
  EXPECT_EQ(notArchive.status, 2) << notArchive.err;
  EXPECT_EQ(read("kept/p.MPQ"), text("not an archive"));
  std::set<std::string> kept;
  for (const std::string& f : files())
    if (startsWith(f, "kept/")) kept.insert(f);
  EXPECT_EQ(kept, std::set<std::string>{"kept/p.MPQ"});
  for (const auto& entry : std::filesystem::directory_iterator(pathOf("kept")))
    EXPECT_EQ(entry.path().filename(), "p.MPQ") << "left beside FILE";

  // An output that would stand where an archive of the chain does (DIR
  // holds the Data folder, and a game name is that archive's path below
  // it) is refused, and the archive left as it is.
  {
    std::vector<clientArchive> archives = client();
    archives[0].files.push_back({"Data\\art.MPQ", text("no archive")});
    lay(archives, "over/Data");
    const bytes art = read("over/Data/art.MPQ");
    runResult over = batch({"--from", "over/Data", "--into", "over", "data", "world"});
    EXPECT_EQ(over.status, 1) << over.err;
    EXPECT_NE(over.err.find("m2lk-batch: Data\\art.MPQ: its output would replace an archive of "
                            "the client's chain"),
              std::string::npos)
        << over.err;
    EXPECT_EQ(read("over/Data/art.MPQ"), art);
    EXPECT_TRUE(exists("over/World/Maps/Azeroth/Azeroth.wdt"));
  }

  // art.MPQ cut short: its tables lie past its end.
  bytes art = read("cata/Data/art.MPQ");
  art.resize(art.size() / 2);
  write("cata/Data/art.MPQ", art);
  for (const char* destination : {"--into", "--mpq"}) {
    runResult damaged = batch({"--from", "cata/Data", destination, "damaged", "creature"});
    EXPECT_EQ(damaged.status, 1) << damaged.err;
    EXPECT_TRUE(startsWith(damaged.err, "m2lk-batch: cata/Data" + native("/art.MPQ: ")))
        << damaged.err;
    EXPECT_EQ(lines(damaged.err).size(), 1u) << damaged.err;
    EXPECT_FALSE(exists("damaged"));
  }
}

// A staging folder that a killed run left where this run writes (inside
// DIR, beside FILE) is removed once the run holds that place's lock, and
// said so; one of another name is no staging folder, and stays.
TEST_F(FromClient, AStagingFolderThatAKilledRunLeftIsRemoved) {
  lay(client());
  for (const std::string& place : {std::string("out"), std::string("here")}) {
    SCOPED_TRACE(place);
    write(place + "/from.m2lk-0123abcd.tmp/Creature/Wolf/Wolf.m2", text("staged"));
    write(place + "/from.m2lk-0123abcd.tmp/Creature/Bear/Bear.m2", text("staged"));
    write(place + "/from.m2lk-nothex.tmp/kept", text("not a staging folder"));
    runResult r = place == "out"
                      ? batch({"--from", "cata/Data", "--into", "out", "creature/bear"})
                      : batch({"--from", "cata/Data", "--mpq", "here/p.MPQ", "creature/bear"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("from.m2lk-0123abcd.tmp: removed a staging folder left by an "
                         "interrupted run"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(place + "/from.m2lk-0123abcd.tmp"));
    EXPECT_TRUE(exists(place + "/from.m2lk-nothex.tmp/kept"));
  }
}

#ifndef _WIN32
// Interrupted while it stages files beside FILE, a run leaves no staged
// file, no folder of its staging and no FILE, and the next run writes the
// archive whole.
TEST_F(FromClient, AnInterruptedRunLeavesNoStagedFile) {
  clientArchive art{"art.MPQ", {}};
  for (int i = 0; i < 120; ++i)
    art.files.push_back(
        {"Textures\\T" + std::to_string(i) + "\\Big.blp",
         fixture::patternBytes(std::size_t{1} << 20, static_cast<std::uint32_t>(i))});
  lay({art});
  runOptions o;
  o.cwd = dir.string();
  started s = startProgram(batchExe(),
                           {"-j", "1", "--from", "cata/Data", "--mpq", "at/p.MPQ", "textures"}, o);
  std::filesystem::create_directories(pathOf("at"));
  ASSERT_TRUE(waitUntilWriting(s, at("at")));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(static_cast<pid_t>(s.pid), SIGTERM);
  runResult r = finishProgram(s);
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  for (const std::string& f : files()) EXPECT_FALSE(startsWith(f, "at/")) << f << " left";
  // Nor any folder: the staging folder and those made in it go too.
  for (const auto& e : std::filesystem::directory_iterator(pathOf("at")))
    ADD_FAILURE() << e.path().filename().string() << " left";
  runResult again = batch({"--from", "cata/Data", "--mpq", "at/p.MPQ", "textures"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(entries("at/p.MPQ").size(), 120u);
  for (const auto& e : std::filesystem::directory_iterator(pathOf("at")))
    EXPECT_EQ(e.path().filename(), "p.MPQ");
}
#endif

#ifdef M2LK_HAVE_PTCH
// The client's updates: a model replaced whole by a COPY patch, a texture
// changed by a BSD0 patch, a file deleted by a later update; each comes
// out as the client reads it, in both destinations.
TEST_F(FromClient, UpdatesComeOutPatchedAndDeletionsAbsent) {
  const bytes wolf = wolfModel();
  fixture::namingModel newer;
  newer.skinProfiles = 1;
  newer.seed = 11;
  const bytes wolf2 = fixture::buildNamingModel(newer);
  const bytes fur = text("BLP2 bear");
  bytes fur2 = fur;
  fur2[5] = 'B';
  fur2.push_back('!');
  std::vector<clientArchive> archives = client();
  archives.push_back(
      {"wow-update-base-15211.MPQ",
       {},
       {fixture::storedPatchFile("Creature\\Wolf\\Wolf.m2", fixture::copyPatch(wolf, wolf2)),
        fixture::storedPatchFile("Creature\\Bear\\BearFur.blp",
                                 fixture::bsd0Patch(fur, fur2, {{9, 1, 0}}, true))}});
  archives.push_back({"wow-update-base-15354.MPQ", {}, {deleted("Creature\\Wolf\\Readme.txt")}});
  lay(archives);
  runResult into = batch({"--from", "cata/Data", "--into", "out", "creature"});
  EXPECT_EQ(into.status, 0) << into.err;
  runResult mpq = batch({"--from", "cata/Data", "--mpq", "p.MPQ", "creature"});
  EXPECT_EQ(mpq.status, 0) << mpq.err;
  std::map<std::string, bytes> got = tree("out");
  EXPECT_EQ(got["Creature/Wolf/Wolf.m2"], converted(wolf2, fileType::model));
  EXPECT_EQ(got["Creature/Bear/BearFur.blp"], fur2);
  EXPECT_EQ(got.count("Creature/Wolf/Readme.txt"), 0u) << "deleted by the later update";
  // The patched wolf has one skin profile: its second skin is not brought.
  EXPECT_EQ(got.count("Creature/Wolf/Wolf00.skin"), 1u);
  EXPECT_EQ(entries("p.MPQ"), got);
  // Asked for by name, the deleted file is taken by nothing.
  runResult gone = batch({"--from", "cata/Data", "--into", "gone", "creature/wolf/readme.txt"});
  EXPECT_EQ(gone.status, 1) << gone.err;
  EXPECT_FALSE(exists("gone/Creature/Wolf/Readme.txt"));
}
#endif

#ifdef M2LK_HAVE_CLIENT_FOLDER
// A client folder with every way a name comes to be what it is (full
// copies over earlier ones, COPY and BSD0 patches, chained, deletion
// markers, HET and BET tables, bzip2, encryption, an early update's
// prefixes, the locale's archives, odd names): each name a PATH takes comes
// out as the client reads it, converted where it is a cata model or skin,
// in both destinations alike; a deleted one is absent; one that cannot be
// read fails alone.
TEST_F(FromClient, EveryNameOfASampleClientComesOutAsTheClientReadsIt) {
  const fixture::clientFolder client = fixture::buildClientFolder(fixture::sampleClientFolder());
  ASSERT_TRUE(fixture::writeClientFolder(at("client/Data"), client));
  runResult into = batch({"--from", "client", "--into", "out", "*"});
  runResult mpq = batch({"--from", "client", "--mpq", "p.MPQ", "*"});
  // The name no reader can read fails alone.
  EXPECT_EQ(into.status, 1) << into.err;
  EXPECT_EQ(mpq.status, 1) << mpq.err;
  const std::map<std::string, bytes> got = tree("out");
  EXPECT_EQ(entries("p.MPQ"), got);
  std::set<std::string> expected;
  for (const auto& [key, e] : client.expected) {
    std::string name = e.spelled;
    std::replace(name.begin(), name.end(), '\\', '/');
    SCOPED_TRACE(name);
    if (startsWith(name, "Unlisted/")) continue; // no (listfile) names it
    switch (e.outcome) {
    case fixture::clientOutcome::bytes: {
      expected.insert(name);
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << "not written: " << into.err;
        break;
      }
      const bool model = endsWith(key, ".m2"), skin = endsWith(key, ".skin");
      EXPECT_EQ(it->second, model  ? converted(e.content, fileType::model)
                            : skin ? converted(e.content, fileType::skin)
                                   : e.content);
      break;
    }
    case fixture::clientOutcome::unreadable:
      EXPECT_NE(into.err.find(e.spelled), std::string::npos) << into.err;
      [[fallthrough]];
    case fixture::clientOutcome::deleted:
    case fixture::clientOutcome::absent:
      EXPECT_EQ(got.count(name), 0u);
      break;
    }
  }
  EXPECT_EQ(names(got), expected);
  for (std::uint32_t mechanism :
       {fixture::viaCopy, fixture::viaBsd0, fixture::viaBsd0Packed, fixture::viaChainedPatches,
        fixture::viaDeletion, fixture::viaHetBetOnly, fixture::viaBzip2, fixture::viaPrefix,
        fixture::viaLocale})
    EXPECT_FALSE(client.namesWith(mechanism).empty()) << "the sample shows " << mechanism;
}
#endif

} // namespace
} // namespace m2lk::testing

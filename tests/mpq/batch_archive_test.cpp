// End-to-end: m2lk-batch --mpq writes exactly the tree that --into with the
// same options builds, as one archive, checked by an independent reader
// (StormLib, through storm-oracle): its names, and every file's bytes against
// the --into tree. Also: the same archive on every run, names that differ
// only in case, -u, -n, and an older archive kept when a run fails.
#include "common/temporary_name.h"

#include <m2lk/m2lk.h>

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

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

class BatchArchive : public treeTest {
protected:
  runResult batch(const std::vector<std::string>& args, long long fileSizeLimit = -1) const {
    runOptions o;
    o.cwd = dir.string();
    o.fileSizeLimit = fileSizeLimit;
    return runBatch(args, o);
  }
  void model(const std::string& name, std::uint32_t version = fixture::kCataVersion) const {
    write(name, fixture::buildModel(fixture::withLayout(fixture::modelWithCamerasAtEnd(3000, 2),
                                                        fixture::kModelSignature, version)));
  }
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, fixture::buildSkin(fixture::wellFormedSkin(records, records + 1)));
  }
  // A data tree of nested folders, non-ASCII names and empty files: cata
  // models with skins (one found in another case), animations and textures,
  // an lk model, a damaged one with its skin, and `extra` small textures.
  void writeData(int extra = 0) const {
    model("data/creature/wolf/wolf.m2");
    skin("data/creature/wolf/wolf00.skin");
    skin("data/creature/wolf/WOLF01.SKIN", 5);
    write("data/creature/wolf/wolf0060-00.anim", text("anim"));
    write("data/creature/wolf/wolf.blp", text("texture"));
    model("data/creature/dïr 狼/ëlf.m2");
    skin("data/creature/dïr 狼/ëlf00.skin");
    write("data/creature/dïr 狼/empty.blp", {});
    model("data/creature/bear/bear.m2", 264);
    skin("data/creature/bear/bear00.skin");
    write("data/creature/broken/broken.m2", fixture::buildModel({1000, 2, 900}));
    skin("data/creature/broken/broken00.skin");
    write("data/world/a/b/c/deep.blp", text("deep"));
    for (int i = 0; i < extra; ++i) {
      std::string n = std::to_string(i);
      write(std::string("data/world/many/f") + std::to_string(i / 500) + "/t" + n + ".blp",
            text(n));
    }
  }
  // The names StormLib lists in an archive, the format's own files left out.
  std::set<std::string> listed(const std::string& archive) const {
    runResult r = runProgram({"list", at(archive)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (const std::string& n : lines(r.out))
      if (!n.empty() && n[0] != '(') names.insert(n);
    return names;
  }
  // The files below `top`, by their names in an archive ('\' between folders).
  std::set<std::string> namesBelow(const std::string& top) const {
    std::set<std::string> names;
    for (const std::string& f : files()) {
      if (!startsWith(f, top + "/")) continue;
      std::string n = f.substr(top.size() + 1);
      std::replace(n.begin(), n.end(), '/', '\\');
      names.insert(n);
    }
    return names;
  }
  // StormLib extracts every file of the archive byte for byte as the file of
  // its name below `top`.
  void expectSameAs(const std::string& archive, const std::string& top) const {
    runResult r = runProgram({"compare", at(archive), at(top)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t compared = 0;
    for (const std::string& line : lines(r.out)) {
      if (line.find(" (") != std::string::npos) continue; // (listfile)
      ++compared;
      EXPECT_TRUE(startsWith(line, "same ")) << line;
    }
    EXPECT_EQ(compared, namesBelow(top).size());
  }
  runResult runProgram(const std::vector<std::string>& args) const {
#ifdef M2LK_STORM_ORACLE
    started s = startProgram(M2LK_STORM_ORACLE, args);
    return finishProgram(s);
#else
    (void)args;
    return {};
#endif
  }
};

#ifdef M2LK_STORM_ORACLE
TEST_F(BatchArchive, TheArchiveHoldsExactlyTheTreeThatIntoBuilds) {
  writeData(3000);
  const std::vector<std::string> paths = {"-R", native("data/./creature"), native("data/./world")};
  std::vector<std::string> into = {"--into", "pack"}, mpq = {"--json", "--mpq", "patch-Z.MPQ"};
  into.insert(into.end(), paths.begin(), paths.end());
  mpq.insert(mpq.end(), paths.begin(), paths.end());
  runResult tree = batch(into), archive = batch(mpq);
  EXPECT_EQ(tree.status, 1) << "the damaged model: " << tree.err;
  EXPECT_EQ(archive.status, tree.status) << archive.err;
  EXPECT_EQ(lines(archive.err), lines(tree.err)) << "the same failures";
  EXPECT_FALSE(exists("pack/creature/broken/broken00.skin")) << "nothing of a refused model";
  EXPECT_EQ(listed("patch-Z.MPQ"), namesBelow("pack"));
  expectSameAs("patch-Z.MPQ", "pack");
  std::vector<std::string> report = lines(archive.out);
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(startsWith(report.back(), "{\"input\":null,\"output\":\"patch-Z.MPQ\","
                                        "\"kind\":\"archive\",\"status\":\"written\""))
      << report.back();
  EXPECT_EQ(report.size(), namesBelow("pack").size() + 2)
      << "a line a file, the failure, the archive";
}

// With --compress: the same tree, its files that shrink compressed (a text,
// a converted model and skin among them), the same archive with any -j.
TEST_F(BatchArchive, CompressedTheArchiveStillHoldsExactlyTheTreeThatIntoBuilds) {
  writeData(200);
  std::string notes;
  for (int i = 0; notes.size() < 100000; ++i)
    notes += "note " + std::to_string(i % 97) + " of a text that compresses\n";
  write("data/world/notes.txt", text(notes));
  write("data/world/noise.blp", fixture::patternBytes(20000, 3));
  // A cata model and its skin whose bytes between header and records repeat.
  fixture::modelShape shape = fixture::modelWithCamerasAtEnd(300000, 3);
  bytes m = fixture::buildModel(shape);
  std::fill(m.begin() + 304, m.begin() + shape.cameraOffset, std::uint8_t{'m'});
  write("data/creature/cat/cat.m2", m);
  bytes s = fixture::buildSkin(fixture::wellFormedSkin(4, 6, 50000));
  std::fill(s.begin() + 48, s.begin() + 48 + 50000, std::uint8_t{'s'});
  write("data/creature/cat/cat00.skin", s);

  runResult tree = batch({"--into", "pack", "data"});
  runResult one = batch({"-j", "1", "--compress", "--mpq", "one.MPQ", "data"});
  runResult eight = batch({"-j", "8", "--compress", "--json", "--mpq", "eight.MPQ", "data"});
  runResult plain = batch({"--mpq", "plain.MPQ", "data"});
  EXPECT_EQ(tree.status, 1) << "the damaged model: " << tree.err;
  EXPECT_EQ(one.status, tree.status) << one.err;
  EXPECT_EQ(eight.status, tree.status) << eight.err;
  EXPECT_EQ(lines(one.err), lines(tree.err)) << "the same failures";
  EXPECT_EQ(read("one.MPQ"), read("eight.MPQ"));
  EXPECT_LT(read("one.MPQ").size() + 100000, read("plain.MPQ").size());
  EXPECT_EQ(listed("one.MPQ"), namesBelow("pack"));
  expectSameAs("one.MPQ", "pack");
  // StormLib's flags: compressed where the file shrinks.
  runResult x = runProgram({"extract", at("one.MPQ"), at("out")});
  ASSERT_EQ(x.status, 0) << x.err;
  std::set<std::string> compressed;
  for (const std::string& line : lines(x.out))
    if (startsWith(line, "80000200 ")) compressed.insert(line.substr(line.find(' ', 9) + 1));
  for (const char* name :
       {"world\\notes.txt", "creature\\cat\\cat.m2", "creature\\cat\\cat00.skin", "(listfile)"})
    EXPECT_EQ(compressed.count(name), 1u) << name;
  EXPECT_EQ(compressed.count("world\\noise.blp"), 0u) << "pattern bytes do not shrink";
  // The report's bytes are each file's in the archive.
  bool reported = false;
  for (const std::string& line : lines(eight.out))
    if (line.find("\"output\":\"world\\\\notes.txt\"") != std::string::npos) {
      reported = true;
      std::size_t at = line.find("\"bytes\":");
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_LT(std::stoull(line.substr(at + 8)), notes.size() / 4) << line;
    }
  EXPECT_TRUE(reported);
  // A dry run writes nothing and fails as the run does.
  EXPECT_EQ(batch({"-n", "--compress", "--mpq", "dry.MPQ", "data"}).status, 1);
  EXPECT_FALSE(exists("dry.MPQ"));
}

TEST_F(BatchArchive, SeventyThousandSmallFiles) {
  for (int i = 0; i < 70000; ++i)
    write(std::string("data/f") + std::to_string(i / 1000) + std::string("/t") + std::to_string(i) +
              ".blp",
          text(std::to_string(i)));
  ASSERT_EQ(batch({"--into", "pack", "data"}).status, 0);
  runResult r = batch({"--mpq", "big.MPQ", "data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listed("big.MPQ"), namesBelow("pack"));
  expectSameAs("big.MPQ", "pack");
}

TEST_F(BatchArchive, NamesThatDifferOnlyInCaseAreOneName) {
  write("data/a/Wolf.blp", text("first"));
  write("data/a/wolf.blp", text("second"));
  write("data/A/x.blp", text("a folder of the same name in another case"));
  write("data/a/x.blp", text("its twin"));
  runResult r = batch({"-j", "1", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.err).size(), 2u) << r.err;
  EXPECT_NE(r.err.find("has this name in the archive"), std::string::npos) << r.err;
  EXPECT_EQ(listed("p.MPQ").size(), 2u) << "the first of each pair, in the walk's order";
}
#endif

TEST_F(BatchArchive, TheSameInputsGiveTheSameArchive) {
  writeData(200);
  ASSERT_EQ(batch({"-j", "1", "--mpq", "one.MPQ", "data"}).status, 1);
  ASSERT_EQ(batch({"-j", "8", "--mpq", "two.MPQ", "data"}).status, 1);
  fs::last_write_time(pathOf("data/world/a/b/c/deep.blp"),
                      fs::file_time_type::clock::now() - std::chrono::hours(30));
  ASSERT_EQ(batch({"-j", "3", "--mpq", "three.MPQ", "data"}).status, 1);
  EXPECT_EQ(read("one.MPQ"), read("two.MPQ"));
  EXPECT_EQ(read("one.MPQ"), read("three.MPQ")) << "no time stamps in it";
}

TEST_F(BatchArchive, UpdateRewritesOnlyWhatChanged) {
  writeData();
  ASSERT_EQ(batch({"--mpq", "p.MPQ", "data"}).status, 1);
  fs::last_write_time(pathOf("p.MPQ"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
  auto written = fs::last_write_time(pathOf("p.MPQ"));
  runResult same = batch({"-u", "--json", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(fs::last_write_time(pathOf("p.MPQ")), written) << "left as it was";
  EXPECT_NE(same.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""), std::string::npos)
      << same.out;
  // An input gone: its entry stays, as a run carries it over, unless
  // --delete removes it.
  fs::remove(pathOf("data/world/a/b/c/deep.blp"));
  batch({"-u", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(fs::last_write_time(pathOf("p.MPQ")), written) << "left as it was";
  auto holdsDeep = [&] {
    std::vector<std::string> names = listArchive(at("p.MPQ")).names;
    return std::count(names.begin(), names.end(), "world\\a\\b\\c\\deep.blp");
  };
  EXPECT_EQ(holdsDeep(), 1);
  batch({"-u", "--delete", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(fs::last_write_time(pathOf("p.MPQ")), written) << "written anew";
  EXPECT_EQ(holdsDeep(), 0);
  fs::last_write_time(pathOf("p.MPQ"), written);
  // An input newer than the archive.
  write("data/creature/wolf/wolf.blp", text("a new texture"));
  fs::last_write_time(pathOf("data/creature/wolf/wolf.blp"), written + std::chrono::seconds(5));
  batch({"-u", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(fs::last_write_time(pathOf("p.MPQ")), written) << "written anew";
}

#ifdef M2LK_SMPQ
// smpq (StormLib's own writer) run in `folder` with `args`.
void smpq(const fs::path& folder, const std::vector<std::string>& args) {
  runOptions in;
  in.cwd = folder.string();
  started s = startProgram(M2LK_SMPQ, args, in);
  runResult r = finishProgram(s);
  EXPECT_EQ(r.status, 0) << r.err;
}

// -u over an archive that another writer made of the data tree itself
// after the inputs were last written: the raw cata model and its skins
// under their names. The time alone would leave it; the models it holds
// are told from their first bytes, so the cata model is converted, with
// its skins, stored and compressed alike; then the archive is up to date.
TEST_F(BatchArchive, UpdateOverAnotherWritersRawModelsConvertsThem) {
  model("data/creature/wolf/wolf.m2");
  skin("data/creature/wolf/wolf00.skin");
  skin("data/creature/wolf/wolf01.skin", 5);
  model("data/creature/bear/bear.m2", 264);
  write("data/creature/wolf/wolf.blp", text("texture"));
  ASSERT_EQ(batch({"--into", "packed", "data"}).status, 0);
  const std::vector<std::string> names = {"creature/wolf/wolf.m2", "creature/wolf/wolf00.skin",
                                          "creature/wolf/wolf01.skin", "creature/bear/bear.m2",
                                          "creature/wolf/wolf.blp"};
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "--compress" : "stored");
    fs::remove(pathOf("patch.MPQ"));
    std::vector<std::string> args = {
        "-c", "-q", "-M", "1", "-C", compress ? "zlib" : "none", at("patch.MPQ")};
    args.insert(args.end(), names.begin(), names.end());
    smpq(pathOf("data"), args);
    fs::last_write_time(pathOf("patch.MPQ"),
                        fs::file_time_type::clock::now() + std::chrono::seconds(5));
    std::vector<std::string> run = {"-u", "--json", "--mpq", "patch.MPQ", "data"};
    if (compress) run.insert(run.begin(), "--compress");
    for (bool dry : {true, false}) {
      std::vector<std::string> asked = run;
      if (dry) asked.insert(asked.begin(), "-n");
      runResult r = batch(asked);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string verdict = dry ? "would-write" : "written";
      EXPECT_NE(r.out.find("\"kind\":\"archive\",\"status\":\"" + verdict + "\""),
                std::string::npos)
          << r.out;
      EXPECT_NE(
          r.out.find("\"output\":\"creature\\\\wolf\\\\wolf.m2\",\"kind\":\"model\",\"status\":\"" +
                     std::string(dry ? "would-convert" : "converted") + "\""),
          std::string::npos)
          << r.out;
    }
    expectSameAs("patch.MPQ", "packed");
    runResult again = batch(run);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""), std::string::npos)
        << again.out;
  }
}

// -u --compress over m2lk's stored archive that carries one compressed
// entry of another writer: m2lk's own entries are stored, not in the form
// asked for, so they are written anew, compressed: the archive a full
// --compress run writes, byte for byte.
TEST_F(BatchArchive, UpdateCompressedGivesAFullCompressedRun) {
  model("data/creature/wolf/wolf.m2");
  skin("data/creature/wolf/wolf00.skin");
  std::string words;
  for (int i = 0; words.size() < 9000; ++i) words += "a texture of words " + std::to_string(i);
  write("data/creature/wolf/wolf.blp", text(words));
  write("other/readme.txt", text(words));
  smpq(pathOf("other"), {"-c", "-q", "-M", "1", "-C", "zlib", at("p.MPQ"), "readme.txt"});
  ASSERT_EQ(batch({"--mpq", "p.MPQ", "data"}).status, 0);
  fs::last_write_time(pathOf("p.MPQ"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
  fs::copy_file(pathOf("p.MPQ"), pathOf("full.MPQ"));
  runResult u = batch({"-u", "--compress", "--json", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_NE(u.out.find("\"kind\":\"archive\",\"status\":\"written\""), std::string::npos) << u.out;
  ASSERT_EQ(batch({"--compress", "--mpq", "full.MPQ", "data"}).status, 0);
  EXPECT_TRUE(read("p.MPQ") == read("full.MPQ"));
  // And that archive is up to date for -u --compress, and not for -u.
  EXPECT_NE(batch({"-u", "--compress", "--json", "--mpq", "p.MPQ", "data"})
                .out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""),
            std::string::npos);
  fs::copy_file(pathOf("full.MPQ"), pathOf("stored.MPQ"));
  ASSERT_EQ(batch({"--mpq", "stored.MPQ", "data"}).status, 0);
  runResult stored = batch({"-u", "--json", "--mpq", "full.MPQ", "data"});
  EXPECT_NE(stored.out.find("\"kind\":\"archive\",\"status\":\"written\""), std::string::npos)
      << stored.out;
  EXPECT_TRUE(read("full.MPQ") == read("stored.MPQ"));
}
#endif // M2LK_SMPQ

#ifndef _WIN32
TEST_F(BatchArchive, AFailedRunKeepsTheOlderArchive) {
  write("old/world/a.blp", text("an older archive's file"));
  ASSERT_EQ(batch({"--mpq", "p.MPQ", "old"}).status, 0);
  const fixture::bytes older = read("p.MPQ");
  writeData(50);
  // A write that fails midway.
  runResult r = batch({"--mpq", "p.MPQ", "data"}, 8192);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("p.MPQ: cannot write: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(read("p.MPQ"), older);
  // 4 GiB or more, refused before anything is written (sparse inputs, never read).
  write("data/world/huge1.blp", {});
  write("data/world/huge2.blp", {});
  fs::resize_file(pathOf("data/world/huge1.blp"), std::uintmax_t{2100} << 20);
  fs::resize_file(pathOf("data/world/huge2.blp"), std::uintmax_t{2100} << 20);
  runResult huge = batch({"--mpq", "p.MPQ", "data"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("p.MPQ: too large: "), std::string::npos) << huge.err;
  EXPECT_NE(huge.err.find("4 GiB"), std::string::npos) << huge.err;
  EXPECT_EQ(read("p.MPQ"), older);
  for (const std::string& f : files()) EXPECT_EQ(f.find(kTemporaryMark), std::string::npos) << f;
}
#endif

} // namespace
} // namespace m2lk::testing

// End-to-end: building the tree to pack (--into) and the patch archive
// (--mpq) never loses a user's file: the refusals made before anything is
// written, --delete after a failure, an older archive's entries kept, and -u
// reading only what changed. (What all destinations share, an excluded or
// refused model's companions and -u against full runs among it, is
// destinations_test.cpp's.)
#include "common/printable.h"
#include "fixture.h"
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

#ifdef __linux__
#include <sys/mount.h>
#endif
#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

class PackSafety : public treeTest {
protected:
  runResult batch(const std::vector<std::string>& args) const {
    runOptions o;
    o.cwd = dir.string();
    return runBatch(args, o);
  }
  void model(const std::string& name, std::uint32_t version = fixture::kCataVersion,
             std::uint32_t seed = 1, std::size_t size = 3000) const {
    write(name, fixture::modelOfVersion(version, seed, size));
  }
  void skin(const std::string& name, std::int32_t records = 3, std::uint32_t seed = 2) const {
    write(name, fixture::skinOfRecords(records, seed));
  }
  // Every file below `top` with its bytes, by its path below it.
  std::map<std::string, bytes> contents(const std::string& top) const {
    std::map<std::string, bytes> out;
    for (const std::string& f : files())
      if (startsWith(f, top + "/")) out[f.substr(top.size() + 1)] = read(f);
    return out;
  }
  std::set<std::string> archiveNames(const std::string& name) const {
    archiveListing l = listArchive(at(name));
    EXPECT_EQ(l.reason, "") << name;
    return {l.names.begin(), l.names.end()};
  }
};

TEST_F(PackSafety, DeleteIsRefusedIntoAFolderInsideAPathItWalks) {
  // DIR is passed over by the walk, so its inputs would count as stale.
  for (const char* into : {"d/c", "d/c/e"}) {
    SCOPED_TRACE(into);
    fs::remove_all(dir / "d");
    model(std::string(into) + "/x/w.m2");
    skin(std::string(into) + "/x/w00.skin");
    write("d/notes.txt", text("notes"));
    std::set<std::string> before = files();
    runResult r = batch({"--delete", "--into", into, "d"});
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(startsWith(r.err, "m2lk-batch: " + std::string(into) +
                                      ": --delete would remove inputs: it lies inside d"))
        << r.err;
    EXPECT_EQ(files(), before);
    // Without --delete the run goes on, DIR passed over as before.
    EXPECT_EQ(batch({"--into", into, "d"}).status, 0);
  }
}

TEST_F(PackSafety, TheArchiveIsNeverWrittenOverAnInputOrAFileThatIsNoArchive) {
  model("data/w/w.m2");
  skin("data/w/w00.skin");
  write("data/w/w.blp", text("texture"));
  write("notes.txt", text("a user's notes"));
  write("empty.MPQ", {});
  write("other/a.blp", text("another texture"));
  ASSERT_EQ(batch({"--mpq", "old.MPQ", "other"}).status, 0) << "a real archive";
  struct refusal {
    std::vector<std::string> args;
    std::string file, why;
  };
  const std::string noArchive = "not an MPQ archive (no MPQ signature at its start)";
  const std::vector<refusal> cases = {
      {{"--mpq", "data/w/w.m2", "data"}, "data/w/w.m2", noArchive},
      {{"--mpq", "data/w/w00.skin", "data"}, "data/w/w00.skin", noArchive},
      {{"--mpq", "data/w/w.blp", "data"}, "data/w/w.blp", noArchive},
      {{"--mpq", "notes.txt", "data"}, "notes.txt", noArchive},
      {{"--mpq", "empty.MPQ", "data"}, "empty.MPQ", noArchive},
      {{"--mpq", "data/w/w.m2", "data/w/w.m2"}, "data/w/w.m2", "an input of this run"},
      {{"--mpq", "old.MPQ", "old.MPQ"}, "old.MPQ", "an input of this run"},
  };
  std::map<std::string, bytes> before;
  for (const std::string& f : files()) before[f] = read(f);
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(startsWith(r.err, "m2lk-batch: " + c.file + ": " + c.why)) << r.err;
    std::map<std::string, bytes> now;
    for (const std::string& f : files()) now[f] = read(f);
    EXPECT_EQ(now, before);
  }
}

TEST_F(PackSafety, ARunThatCannotWriteAFileRemovesNothing) {
  model("data/creature/wolf/wolf.m2");
  skin("data/creature/wolf/wolf00.skin");
  write("data/world/ground.blp", text("ground"));
  ASSERT_EQ(batch({"--into", "pack", "data"}).status, 0);
  write("pack/creature/stale.blp", text("a file no input maps to any more"));
  // A new model whose output's folder cannot be made: a file stands there.
  model("data/creature/big/big.m2", fixture::kCataVersion, 3);
  write("pack/creature/big", text("a file where the folder goes"));
  runResult r = batch({"--delete", "--into", "pack", "data"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("pack: nothing deleted, since 1 file or folder of this run could not be "
                       "read or written"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists("pack/creature/stale.blp"));
  // Once the run succeeds, it removes what no input maps to.
  fs::remove(pathOf("pack/creature/big"));
  runResult again = batch({"--delete", "--into", "pack", "data"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(exists("pack/creature/stale.blp"));
  EXPECT_TRUE(exists("pack/creature/big/big.m2"));
}

#ifdef __linux__
// The same on a small file system that fills up, where the process may mount one.
class FullDisk : public PackSafety {
protected:
  bool mounted = false;
  void TearDown() override {
    if (mounted) ::umount2(at("small").c_str(), MNT_DETACH);
    PackSafety::TearDown();
  }
};

TEST_F(FullDisk, ARunThatFillsTheDiskRemovesNothing) {
  fs::create_directories(pathOf("small"));
  if (::geteuid() != 0 || ::mount("tmpfs", at("small").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system can be mounted here";
  mounted = true;
  model("data/creature/wolf/wolf.m2");
  write("data/world/ground.blp", text("ground"));
  ASSERT_EQ(batch({"--into", "small/pack", "data"}).status, 0);
  write("small/pack/world/stale.blp", text("stale"));
  model("data/creature/big/big.m2", fixture::kCataVersion, 3, 2 << 20);
  runResult r = batch({"--delete", "--into", "small/pack", "data"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("nothing deleted"), std::string::npos) << r.err;
  EXPECT_TRUE(exists("small/pack/world/stale.blp"));
  EXPECT_TRUE(exists("small/pack/creature/wolf/wolf.m2"));
}
#endif

#ifndef _WIN32
TEST_F(PackSafety, ANameWithABackslashIsAFailureNotAMove) {
  write("data/world/a\\b.blp", text("a texture with a backslash in its name"));
  write("data/world/c.blp", text("another texture"));
  runResult r = batch({"--mpq", "p.MPQ", "data"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("data/world/a\\b.blp: its name holds a '\\', which the archive takes as a "
                       "folder separator"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(archiveNames("p.MPQ"), std::set<std::string>{"world\\c.blp"});
}
#endif

#ifndef _WIN32
// Every name the archive cannot hold is one handling: the file fails with
// the reason, and the archive is written without it over an older one
// (whose entries are carried over), exit status 1; a dry run says the same
// (the file fails, the archive would be written) and writes nothing.
TEST_F(PackSafety, ANameTheArchiveCannotHoldFailsItsFileAndTheArchiveIsWritten) {
  const std::string longName =
      "world/" + std::string(200, 'd') + "/" + std::string(60, 'e') + ".blp";
  const struct {
    std::string label, path, reason;
  } cases[] = {
      {"a backslash", "world/a\\b.blp",
       "its name holds a '\\', which the archive takes as a folder separator"},
      {"a line break", "world/a\nb.blp",
       "its name cannot go into the archive: a name with a line break or a NUL byte, which the "
       "archive's (listfile) cannot hold"},
      {"over 259 bytes", longName,
       "its name cannot go into the archive: a name of 271 bytes, longer than the 259 that "
       "readers of an archive take"},
  };
  write("old/world/kept.blp", text("an older archive's file"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(pathOf("data"));
    fs::remove(pathOf("p.MPQ"));
    ASSERT_EQ(batch({"--mpq", "p.MPQ", "old"}).status, 0);
    const bytes older = read("p.MPQ");
    write("data/" + c.path, text("a texture of a name the archive cannot hold"));
    write("data/world/c.blp", text("another texture"));
    const std::string failure =
        "m2lk-batch: " + printable("data/" + c.path) + ": " + c.reason + "\n";
    runResult dryJson = batch({"-n", "--json", "--mpq", "p.MPQ", "data"});
    EXPECT_EQ(dryJson.status, 1) << dryJson.err;
    EXPECT_NE(dryJson.err.find(failure), std::string::npos) << dryJson.err;
    EXPECT_NE(dryJson.out.find("\"status\":\"failed\""), std::string::npos) << dryJson.out;
    // The file is named as the archive names its files, where its name has no
    // backslash of its own.
    if (c.path.find('\\') == std::string::npos) {
      EXPECT_NE(dryJson.out.find("\"output\":\"world\\\\"), std::string::npos) << dryJson.out;
    }
    EXPECT_NE(dryJson.out.find("\"kind\":\"archive\",\"status\":\"would-write\""),
              std::string::npos)
        << dryJson.out;
    runResult dry = batch({"-n", "--mpq", "p.MPQ", "data"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_NE(dry.err.find(failure), std::string::npos) << dry.err;
    EXPECT_EQ(dry.out, "world\\c.blp\ncarrying over world\\kept.blp\n");
    EXPECT_EQ(read("p.MPQ"), older);
    runResult r = batch({"--json", "--mpq", "p.MPQ", "data"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"kind\":\"archive\",\"status\":\"written\""), std::string::npos)
        << r.out;
    EXPECT_EQ(archiveNames("p.MPQ"), (std::set<std::string>{"world\\c.blp", "world\\kept.blp"}));
  }
}
#endif

TEST_F(PackSafety, ADryRunSaysAnUpToDateArchiveIsLeftAndTheSummaryNamesIt) {
  model("data/c/wolf/wolf.m2");
  skin("data/c/wolf/wolf00.skin");
  write("data/c/wolf/wolf.blp", text("texture"));
  runResult written = batch({"-v", "--mpq", "p.MPQ", "data"});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::uint64_t size = fs::file_size(pathOf("p.MPQ"));
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f MiB", static_cast<double>(size) / (1 << 20));
  EXPECT_NE(written.err.find("; wrote p.MPQ: 3 files, " + std::string(mib)), std::string::npos)
      << written.err;
  runResult dry = batch({"-n", "-u", "--json", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out.find("would-"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("{\"input\":null,\"output\":\"p.MPQ\",\"kind\":\"archive\",\"status\":"
                         "\"up-to-date\""),
            std::string::npos)
      << dry.out;
  runResult plain = batch({"-n", "-u", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(plain.out, "p.MPQ: up to date, left as it is\n");
  // A change: the dry run lists the names again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("data/c/wolf/wolf.blp", text("a new texture"));
  runResult changed = batch({"-n", "-u", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(changed.out.find("c\\wolf\\wolf.blp\n"), std::string::npos) << changed.out;
}

// A patch shared between mods keeps what this run does not write: another
// mod's files stay, byte for byte, through full runs, -u runs with fewer
// PATHs, and --delete, which removes only below the places folder PATHs map
// to.
TEST_F(PackSafety, AnExistingPatchKeepsTheFilesThisRunDoesNotWrite) {
  write("mod/DBFilesClient/Spell.dbc", text("another mod's spells"));
  write("mod/creature/old/old.blp", text("another mod's texture"));
  ASSERT_EQ(batch({"--mpq", "patch-Z.MPQ", "mod"}).status, 0);
  model("data/creature/wolf/wolf.m2");
  skin("data/creature/wolf/wolf00.skin");
  write("data/world/ground.blp", text("ground"));
  write("more/world/sky.blp", text("sky"));
  runResult r = batch({"-v", "--mpq", "patch-Z.MPQ", "data", "more"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("; wrote patch-Z.MPQ: 6 files (2 carried over), "), std::string::npos)
      << r.err;
  const std::set<std::string> all = {"DBFilesClient\\Spell.dbc", "creature\\old\\old.blp",
                                     "creature\\wolf\\wolf.m2",  "creature\\wolf\\wolf00.skin",
                                     "world\\ground.blp",        "world\\sky.blp"};
  EXPECT_EQ(archiveNames("patch-Z.MPQ"), all);
  // The same tree written as a folder holds the same bytes as the archive.
  ASSERT_EQ(batch({"--mpq", "check.MPQ", "mod", "data", "more"}).status, 0);
  EXPECT_EQ(read("patch-Z.MPQ"), read("check.MPQ"));

  // -u with one PATH of the two: the other's files stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("data/world/ground.blp", text("new ground"));
  ASSERT_EQ(batch({"-u", "--mpq", "patch-Z.MPQ", "data"}).status, 0);
  EXPECT_EQ(archiveNames("patch-Z.MPQ"), all);
  ASSERT_EQ(batch({"--mpq", "check.MPQ", "mod", "data", "more"}).status, 0);
  EXPECT_EQ(read("patch-Z.MPQ"), read("check.MPQ"));

  // --delete removes below the places of folder PATHs what no input maps
  // to, but for what --exclude leaves out; nothing else.
  fs::remove(pathOf("data/world/ground.blp"));
  runResult d = batch({"-n", "--delete", "--exclude", "Spell.dbc", "--mpq", "patch-Z.MPQ", "data"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("deleting creature\\old\\old.blp\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("deleting world\\sky.blp\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("deleting world\\ground.blp\n"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find("deleting DBFilesClient"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("carrying over DBFilesClient\\Spell.dbc\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("creature\\wolf\\wolf.m2\n"), std::string::npos) << d.out;
  ASSERT_EQ(batch({"--delete", "--exclude", "Spell.dbc", "--mpq", "patch-Z.MPQ", "data"}).status,
            0);
  EXPECT_EQ(archiveNames("patch-Z.MPQ"),
            (std::set<std::string>{"DBFilesClient\\Spell.dbc", "creature\\wolf\\wolf.m2",
                                   "creature\\wolf\\wolf00.skin"}));
  // -R maps data/./world to world\ alone: --delete stays there.
  write("data/world/ground.blp", text("ground again"));
  ASSERT_EQ(batch({"-R", "--mpq", "patch-Z.MPQ", "mod/./creature"}).status, 0);
  ASSERT_EQ(batch({"-R", "--delete", "--mpq", "patch-Z.MPQ", "data/./world"}).status, 0);
  EXPECT_EQ(archiveNames("patch-Z.MPQ"),
            (std::set<std::string>{"DBFilesClient\\Spell.dbc", "creature\\old\\old.blp",
                                   "creature\\wolf\\wolf.m2", "creature\\wolf\\wolf00.skin",
                                   "world\\ground.blp"}));
}

TEST_F(PackSafety, AnArchiveWhoseEntriesCannotBeCarriedOverIsLeftAsItIs) {
  write("data/world/ground.blp", text("ground"));
  // The signature of an archive, and a header whose tables lie past its end.
  bytes damaged = text("MPQ\x1a");
  damaged.resize(64, 0);
  fixture::put32(damaged, 4, 32);
  fixture::put32(damaged, 8, 64);
  fixture::put32(damaged, 16, 4096);
  fixture::put32(damaged, 20, 8192);
  fixture::put32(damaged, 24, 16);
  fixture::put32(damaged, 28, 1);
  write("patch-Z.MPQ", damaged);
  runResult r = batch({"--json", "--mpq", "patch-Z.MPQ", "data"});
  EXPECT_EQ(r.status, 2) << r.err;
  ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(startsWith(r.err, "m2lk-batch: patch-Z.MPQ: what it holds cannot be carried over "
                                "into the new archive, so it is left as it is: "))
      << r.err;
  EXPECT_EQ(read("patch-Z.MPQ"), damaged);
}

// Where a file system takes no unnamed file, a killed --mpq run leaves its
// named temporary file: a later run removes it beside FILE and in the walk,
// once it is old enough to be no live run's.
TEST_F(PackSafety, AnArchivesOldTemporaryFilesAreRemoved) {
  write("data/world/ground.blp", text("ground"));
  const std::vector<std::string> old = {"patch-Z.MPQ.m2lk-0123abcd.tmp",
                                        "data/world/patch-Z.MPQ.m2lk-89abcdef.tmp"};
  for (const std::string& f : old) {
    write(f, text("a whole archive's room"));
    fs::last_write_time(pathOf(f), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  write("patch-Z.MPQ.m2lk-fedcba98.tmp", text("a live run's"));
  write("other.MPQ.m2lk-0123abcd.tmp", text("another archive's"));
  fs::last_write_time(pathOf("other.MPQ.m2lk-0123abcd.tmp"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  runResult r = batch({"--mpq", "patch-Z.MPQ", "data"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& f : old) {
    EXPECT_FALSE(exists(f)) << f;
    EXPECT_NE(r.err.find(native(f) + ": removed a temporary file left by an interrupted run"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(exists("patch-Z.MPQ.m2lk-fedcba98.tmp"));
  EXPECT_TRUE(exists("other.MPQ.m2lk-0123abcd.tmp"));
  EXPECT_EQ(archiveNames("patch-Z.MPQ"), std::set<std::string>{"world\\ground.blp"});
}

#ifndef _WIN32
// An interrupt never belies the archive: a run that dies of it left the
// older archive, and one whose new archive is in place exits 0, even when
// the interrupt comes while the older one's blocks are freed.
TEST_F(PackSafety, AnInterruptedArchiveRunNeverBeliesWhatIsInPlace) {
  for (int i = 0; i < 3; ++i) {
    std::string name = "data/world/big" + std::to_string(i) + ".blp";
    write(name, text("big"));
    fs::resize_file(pathOf(name), std::uintmax_t{40} << 20);
  }
  write("small/a.blp", text("the older archive's"));
  ASSERT_EQ(batch({"--mpq", "patch-Z.MPQ", "data", "small"}).status, 0);
  runOptions o;
  o.cwd = dir.string();
  int died = 0, done = 0;
  for (int delay = 0; delay < 16; ++delay) {
    SCOPED_TRACE(delay);
    const bytes older = read("patch-Z.MPQ");
    started s = startProgram(batchExe(), {"--delete", "--mpq", "patch-Z.MPQ", "data"}, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * delay));
    kill(static_cast<pid_t>(s.pid), SIGTERM);
    runResult r = finishProgram(s);
    bool replaced = archiveNames("patch-Z.MPQ").count("a.blp") == 0;
    if (r.signal == SIGTERM) {
      ++died;
      EXPECT_EQ(read("patch-Z.MPQ"), older) << "died of the interrupt, so the older archive stays";
    } else {
      ++done;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(replaced) << "exit 0, so the new archive is in place";
    }
    // The older archive again, for the next round.
    if (replaced) {
      ASSERT_EQ(batch({"--mpq", "patch-Z.MPQ", "data", "small"}).status, 0);
    }
  }
  EXPECT_GT(died + done, 0);
}
#endif

// With -u, an archive with one file changed is written from that file and
// the older archive: the others' entries are taken from there, their inputs
// not read. A file given new bytes under its old time shows it: its older
// entry stays.
TEST_F(PackSafety, UpdateReadsOnlyWhatChangedAndCopiesTheRest) {
  model("data/c/wolf/wolf.m2");
  skin("data/c/wolf/wolf00.skin");
  model("data/c/fox/fox.m2", fixture::kCataVersion, 5);
  write("data/w/a.blp", text("a"));
  write("data/w/b.blp", text("b"));
  ASSERT_EQ(batch({"--mpq", "patch-Z.MPQ", "data"}).status, 0);
  ASSERT_EQ(batch({"--mpq", "before.MPQ", "data"}).status, 0);
  // b.blp's new bytes under its old time; a.blp changed as edits are.
  auto time = fs::last_write_time(pathOf("data/w/b.blp"));
  write("data/w/b.blp", text("B, under the old time"));
  fs::last_write_time(pathOf("data/w/b.blp"), time);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("data/w/a.blp", text("A"));
  runResult r = batch({"-u", "--json", "--mpq", "patch-Z.MPQ", "data"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"output\":\"w\\\\a.blp\",\"kind\":\"file\",\"status\":\"copied\""),
            std::string::npos)
      << r.out;
  for (const char* name :
       {"c\\\\wolf\\\\wolf.m2", "c\\\\wolf\\\\wolf00.skin", "c\\\\fox\\\\fox.m2", "w\\\\b.blp"})
    EXPECT_NE(r.out.find("\"output\":\"" + std::string(name) + "\",\"kind\":"), std::string::npos)
        << name;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  EXPECT_EQ(r.out.find("\"converted\""), std::string::npos) << "no model read: " << r.out;
  // The archive of the older b.blp and the new a.blp.
  write("data/w/b.blp", text("b"));
  ASSERT_EQ(batch({"--mpq", "after.MPQ", "data"}).status, 0);
  EXPECT_EQ(read("patch-Z.MPQ"), read("after.MPQ"));
  EXPECT_NE(read("patch-Z.MPQ"), read("before.MPQ"));
}

// -u takes an older entry only in the form asked for: --compress newly
// given compresses what was stored, and dropped again stores it.
TEST_F(PackSafety, UpdateWritesAnArchiveInTheFormAskedFor) {
  model("data/c/wolf.m2");
  skin("data/c/wolf00.skin");
  write("data/w/ground.blp", bytes(20000, 'g'));
  ASSERT_EQ(batch({"--mpq", "stored.MPQ", "data"}).status, 0);
  ASSERT_EQ(batch({"--compress", "--mpq", "packed.MPQ", "data"}).status, 0);
  ASSERT_LT(fs::file_size(pathOf("packed.MPQ")), fs::file_size(pathOf("stored.MPQ")));
  fs::copy_file(pathOf("stored.MPQ"), pathOf("p.MPQ"));
  ASSERT_EQ(batch({"-u", "--compress", "--mpq", "p.MPQ", "data"}).status, 0);
  EXPECT_EQ(read("p.MPQ"), read("packed.MPQ"));
  runResult again = batch({"-u", "--compress", "--json", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(again.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""), std::string::npos)
      << again.out;
  ASSERT_EQ(batch({"-u", "--mpq", "p.MPQ", "data"}).status, 0);
  EXPECT_EQ(read("p.MPQ"), read("stored.MPQ"));
}

// With -u --compress, a skin without its model held compressed in the older
// archive is up to date where its entry inflates to the skin's bytes (in
// sectors, the last one short): the archive is left as it is. The same
// size and time with other bytes in any sector is no longer the skin, and
// the archive is written as a full run writes it.
TEST_F(PackSafety, UpdateWithCompressJudgesACompressedSkinWithoutItsModelByItsBytes) {
  bytes lone(4096 * 3 + 100, 's');
  for (std::size_t i = 0; i < lone.size(); i += 7) lone[i] = static_cast<std::uint8_t>(i / 7);
  write("data/c/lone00.skin", lone);
  write("data/w/ground.blp", bytes(20000, 'g'));
  ASSERT_EQ(batch({"--compress", "--mpq", "p.MPQ", "data"}).status, 0);
  archiveContents older = readArchive(at("p.MPQ"));
  ASSERT_EQ(older.reason, "");
  for (const archiveEntry& e : older.entries)
    if (e.name == "c\\lone00.skin") {
      EXPECT_TRUE(carriedCompressed(e.carried)) << "held compressed";
    }
  const auto written = fs::last_write_time(pathOf("p.MPQ"));
  for (int round = 0; round < 2; ++round) {
    runResult r = batch({"-u", "--compress", "--json", "--mpq", "p.MPQ", "data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""), std::string::npos)
        << r.out;
    EXPECT_EQ(fs::last_write_time(pathOf("p.MPQ")), written) << "left as it is";
  }
  for (std::size_t at : {std::size_t{5}, std::size_t{4096 * 2 + 9}, lone.size() - 1}) {
    SCOPED_TRACE(at);
    bytes changed = lone;
    changed[at] ^= 0x40;
    auto time = fs::last_write_time(pathOf("data/c/lone00.skin"));
    write("data/c/lone00.skin", changed);
    fs::last_write_time(pathOf("data/c/lone00.skin"), time);
    write("u.MPQ", read("p.MPQ"));
    fs::last_write_time(pathOf("u.MPQ"), written);
    runResult r = batch({"-u", "--compress", "--json", "--mpq", "u.MPQ", "data"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\"kind\":\"archive\",\"status\":\"up-to-date\""), std::string::npos)
        << r.out;
    ASSERT_EQ(batch({"--compress", "--mpq", "full.MPQ", "data"}).status, 0);
    EXPECT_EQ(read("u.MPQ"), read("full.MPQ"));
    write("data/c/lone00.skin", lone);
    fs::last_write_time(pathOf("data/c/lone00.skin"), time);
  }
}

// A dry run with --compress compresses nothing to list the plan: it lists
// what -n lists without it, and leaves out the sizes, which only
// compressing tells (0 in its JSON lines, none in its summary).
TEST_F(PackSafety, ADryRunWithCompressListsThePlanWithoutCompressing) {
  model("data/c/wolf.m2");
  skin("data/c/wolf00.skin");
  write("data/w/ground.blp", bytes(20000, 'g'));
  write("data/c/broken.m2", fixture::buildModel({1000, 2, 900}));
  runResult plain = batch({"-n", "--mpq", "p.MPQ", "data"});
  runResult dry = batch({"-n", "--compress", "--mpq", "p.MPQ", "data"});
  EXPECT_EQ(dry.status, 1) << "the damaged model, as a run says: " << dry.err;
  EXPECT_EQ(dry.out, plain.out);
  EXPECT_EQ(dry.err, plain.err);
  EXPECT_FALSE(exists("p.MPQ"));
  runResult json = batch({"-n", "--compress", "--json", "--mpq", "p.MPQ", "data"});
  std::size_t sized = 0, lines_ = 0;
  for (const std::string& line : lines(json.out)) {
    if (line.find("\"status\":\"would-") == std::string::npos) continue;
    ++lines_;
    if (!endsWith(line, "\"bytes\":0}")) ++sized;
  }
  EXPECT_EQ(lines_, 4u) << json.out; // wolf, its skin, ground, and the archive
  EXPECT_EQ(sized, 0u) << json.out;
  runResult summary = batch({"-n", "-v", "--compress", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(summary.err.find("would write p.MPQ: 3 files\n"), std::string::npos) << summary.err;
  // Without --compress the sizes are the archive's own.
  runResult stored = batch({"-n", "-v", "--mpq", "p.MPQ", "data"});
  EXPECT_NE(stored.err.find("would write p.MPQ: 3 files, 0.0 MiB\n"), std::string::npos)
      << stored.err;
}

} // namespace
} // namespace m2lk::testing

// End-to-end: where --into's DIR and --mpq's FILE stand among the inputs is
// told by the folders and files themselves (their identities), not by the
// names that lead to them: --delete into a DIR that holds a PATH, or that
// is a folder inside one by another name (a bind mount), removes nothing of
// the user's; an archive that the walk meets by another name (a hard link,
// a symlink) is refused before anything is written, while FILE's own place
// inside the tree it packs stays its destination, run after run.
#include "fixture.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

class Identity : public treeTest {
protected:
  runResult batch(const std::vector<std::string>& args) const {
    runOptions o;
    o.cwd = dir.string();
    return runBatch(args, o);
  }
  // A data tree, and beside it the user's own files.
  void writeData() const {
    write("data/creature/wolf/wolf.m2", fixture::modelOfVersion(fixture::kCataVersion, 1, 3000));
    write("data/creature/wolf/wolf00.skin", fixture::skinOfRecords(3, 2));
    write("data/world/ground.blp", text("ground"));
    write("notes.txt", text("a user's notes"));
  }
  // Every file below the directory with its bytes.
  std::map<std::string, bytes> everything() const {
    std::map<std::string, bytes> out;
    for (const std::string& f : files()) out[f] = read(f);
    return out;
  }
  std::set<std::string> archiveNames(const std::string& name) const {
    archiveListing l = listArchive(at(name));
    EXPECT_EQ(l.reason, "") << name;
    return {l.names.begin(), l.names.end()};
  }
};

// --delete into a DIR that holds a folder PATH would remove DIR's other
// files, which are no outputs of this run: refused in one line, exit 2,
// before anything is written. What is no such case still runs.
TEST_F(Identity, DeleteIsRefusedIntoADirThatHoldsAPath) {
  writeData();
  const std::string holds = "--delete would remove files of it that are no outputs of this run: "
                            "it holds ";
  struct refusal {
    std::vector<std::string> args;
    std::string into, held;
  };
  const std::vector<refusal> refused = {
      {{"--delete", "--into", ".", "data/creature"}, ".", "data/creature"},
      {{"-R", "--delete", "--into", ".", native("data/./creature")},
       ".",
       native("data/./creature")},
      {{"--delete", "--into", "data", native("data/creature/wolf")},
       "data",
       native("data/creature/wolf")},
      // By another name of the PATH: what holds it is told by its folders.
      {{"--delete", "--into", ".", native("data/world/../creature")},
       ".",
       native("data/world/../creature")},
  };
  const std::map<std::string, bytes> before = everything();
  for (const refusal& c : refused) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err,
              "m2lk-batch: " + c.into + ": " + holds + c.held + ", a folder this run walks\n");
    EXPECT_EQ(everything(), before) << "nothing written, nothing removed";
  }
  // Without --delete, and into a DIR that holds no PATH, the runs go on.
  const std::vector<std::vector<std::string>> runs = {
      {"--into", "pack", "data"},
      {"--delete", "--into", "pack", "data"},
      {"-R", "--into", "pack2", native("data/./creature")},
      {"-R", "--delete", "--into", "pack2", native("data/./creature")},
      {"--into", native("data/world/pack"), native("data/creature")},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[args.size() - 2]);
    runResult r = batch(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(exists("pack/creature/wolf/wolf.m2"));
  EXPECT_TRUE(exists("pack2/creature/wolf/wolf.m2"));
  EXPECT_TRUE(exists("data/world/pack/wolf/wolf.m2"));
  EXPECT_TRUE(exists("notes.txt"));
  EXPECT_EQ(read("data/world/ground.blp"), text("ground"));
}

#ifdef __linux__
// A DIR that is a second name of a folder (a bind mount), made in a user and
// mount namespace of its own (`unshare -rm`) where this system lets a test
// make one. Its inputs are never removed: where DIR is a folder inside a
// PATH, the walk meets it by its identity and nothing is deleted (exit 1);
// where it holds a PATH, or is one, the run is refused before anything is
// written (exit 2).
TEST_F(Identity, ABindMountIsToldByItsIdentity) {
  const std::string unshare = "/usr/bin/unshare";
  if (!fs::exists(unshare)) GTEST_SKIP() << "no unshare(1) here to make a mount namespace";
  runOptions o;
  o.cwd = dir.string();
  {
    started probe = startProgram(unshare, {"-rm", "true"}, o);
    runResult r = finishProgram(probe);
    if (r.status != 0)
      GTEST_SKIP() << "this system lets no test make a user and mount namespace: " << r.err;
  }
  struct mounted {
    std::string what; // the folder bound at "bm"
    std::vector<std::string> args;
    int status;
    std::string err; // the one line on standard error
    bool written;    // whether outputs land in the tree
  };
  const std::vector<mounted> cases = {
      {"data/creature",
       {"--delete", "--into", "bm", "data"},
       1,
       "m2lk-batch: bm: nothing deleted: --delete would remove inputs, since it is "
       "data/creature by another name, whose files there are not walked as inputs\n",
       true},
      {".",
       {"--delete", "--into", "bm", "data"},
       2,
       "m2lk-batch: bm: --delete would remove files of it that are no outputs of this run: it "
       "holds data, a folder this run walks\n",
       false},
      {"data",
       {"--into", "bm", "data"},
       2,
       "m2lk-batch: bm: outputs written there would replace inputs of data\n",
       false},
  };
  for (const mounted& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeData();
    fs::create_directories(pathOf("bm"));
    const std::map<std::string, bytes> before = everything();
    std::string command = "mount --bind '" + c.what + "' bm && exec '" + batchExe() + "'";
    for (const std::string& a : c.args) command += " '" + a + "'";
    started s = startProgram(unshare, {"-rm", "sh", "-c", command}, o);
    runResult r = finishProgram(s);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Every file there before is there still, as it was.
    std::map<std::string, bytes> after = everything();
    for (const auto& [name, content] : before) {
      auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name << " was removed";
      EXPECT_EQ(it->second, content) << name;
    }
    if (!c.written) {
      EXPECT_EQ(after.size(), before.size()) << "nothing written";
    }
  }
}
#endif

#ifndef _WIN32
// An --mpq FILE that the walk meets by another name is one of the run's
// inputs: the archive would leave it out (or replace the symlink that leads
// to it). Refused in one line, exit 2, before anything is written.
TEST_F(Identity, AnArchiveThatIsAnInputByAnotherNameIsRefused) {
  writeData();
  write("other/a.blp", text("another texture"));
  ASSERT_EQ(batch({"--mpq", "old.MPQ", "other"}).status, 0);
  const bytes older = read("old.MPQ");
  struct refusal {
    std::string label;
    std::vector<std::string> args;
    std::string file, why;
  };
  const std::string byAnotherName = "it is " + native("data/world/copy.MPQ") +
                                    " by another name (a hard link or a symlink), an input of "
                                    "this run: the archive would be one of its own inputs";
  const std::vector<refusal> cases = {
      {"a hard link in the tree", {"--mpq", "old.MPQ", "data"}, "old.MPQ", byAnotherName},
      {"a symlink in the tree", {"--mpq", "old.MPQ", "data"}, "old.MPQ", byAnotherName},
      {"a hard link of a file in the tree",
       {"--mpq", "link.MPQ", "data"},
       "link.MPQ",
       byAnotherName},
      {"a symlink to a file in the tree",
       {"--mpq", "link.MPQ", "data"},
       "link.MPQ",
       "a symlink to " + fs::canonical(dir).string() + "/data/world/copy.MPQ" +
           ", a file inside data that this run packs: the archive would leave that input out"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(pathOf("data/world/copy.MPQ"));
    fs::remove(pathOf("link.MPQ"));
    if (c.label == "a hard link in the tree") {
      fs::create_hard_link(pathOf("old.MPQ"), pathOf("data/world/copy.MPQ"));
    } else if (c.label == "a symlink in the tree") {
      fs::create_symlink("../../old.MPQ", pathOf("data/world/copy.MPQ"));
    } else {
      write("data/world/copy.MPQ", older);
      if (c.label == "a hard link of a file in the tree") {
        fs::create_hard_link(pathOf("data/world/copy.MPQ"), pathOf("link.MPQ"));
      } else {
        fs::create_symlink("data/world/copy.MPQ", pathOf("link.MPQ"));
      }
    }
    const std::map<std::string, bytes> before = everything();
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "m2lk-batch: " + c.file + ": " + c.why + "\n");
    EXPECT_EQ(everything(), before) << "nothing written";
    EXPECT_EQ(read("old.MPQ"), older);
  }
  // Left out of the walk by --exclude, the file the symlink leads to is no
  // input: the archive replaces the symlink, and the file stays as it was.
  runResult r = batch({"--exclude", "copy.MPQ", "--mpq", "link.MPQ", "data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(pathOf("link.MPQ")));
  EXPECT_EQ(read("data/world/copy.MPQ"), older);
  EXPECT_EQ(archiveNames("link.MPQ"),
            (std::set<std::string>{"creature\\wolf\\wolf.m2", "creature\\wolf\\wolf00.skin",
                                   "world\\ground.blp", "a.blp"}));
}
#endif

// FILE inside the tree it packs is its destination, not an input: the run
// writes it there, and a later run over the same tree takes it as the older
// archive, never as a file to pack.
TEST_F(Identity, AnArchiveInsideTheTreeItPacksIsNoInput) {
  writeData();
  const std::string file = native("data/world/patch.MPQ");
  const std::set<std::string> names = {"creature\\wolf\\wolf.m2", "creature\\wolf\\wolf00.skin",
                                       "world\\ground.blp"};
  runResult first = batch({"--mpq", file, "data"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(archiveNames(file), names);
  const bytes written = read(file);
  runResult again = batch({"--mpq", file, "data"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(archiveNames(file), names);
  EXPECT_EQ(read(file), written) << "the same tree, the same archive";
}

} // namespace
} // namespace m2lk::testing

// End-to-end: one writer at a time. A run into an --into DIR, or an --mpq
// FILE's folder, that another process holds waits for it (saying so on a
// terminal, silent elsewhere) and writes nothing meanwhile; two runs at once
// into one place leave what the later one makes alone; a killed run holds no
// lock; a dry run, and a run into another place, never wait.
//
// The test holds the lock itself to make two runs overlap for certain: on
// POSIX systems with flock on the folder, as any other program can (flock(1)
// included), on Windows through the program's own function, which names the
// mutex.
#include "fixture.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "batch/lock.h"

#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using namespace std::chrono_literals;
using testing::native;
using testing::runResult;
using testing::started;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The lock of a folder, held by the test.
struct heldLock {
#ifdef _WIN32
  batch::destinationLock lock;
#else
  int fd = -1;
#endif
};

bool holdLock(const std::string& folder, heldLock& held) {
#ifdef _WIN32
  std::string reason;
  return batch::lockDestination(folder, held.lock, reason, {});
#else
  held.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return held.fd >= 0 && flock(held.fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

void letGo(heldLock& held) {
#ifdef _WIN32
  batch::unlockDestination(held.lock);
#else
  if (held.fd >= 0) close(held.fd);
  held.fd = -1;
#endif
}

// Whether a started program has ended; it is not waited for (finishProgram
// still is).
bool hasEnded(const started& s) {
#ifdef _WIN32
  return WaitForSingleObject(reinterpret_cast<HANDLE>(s.pid), 0) == WAIT_OBJECT_0;
#else
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
#endif
}

void killProgram(const started& s) {
#ifdef _WIN32
  TerminateProcess(reinterpret_cast<HANDLE>(s.pid), 137);
#else
  kill(static_cast<pid_t>(s.pid), SIGKILL);
#endif
}

// Waits up to `limit` for a program to end; kills it when it does not.
bool endsWithin(const started& s, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!hasEnded(s)) {
    if (std::chrono::steady_clock::now() > until) {
      killProgram(s);
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Waits for two programs to end: which one ended first (0 or 1), or -1 when
// both were first seen ended at the same look, -2 when they did not end in
// time (then both are killed).
int firstToEnd(const started& a, const started& b, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool endedA = hasEnded(a), endedB = hasEnded(b);
    if (endedA || endedB) {
      if (endedA && endedB) return -1;
      bool second = endsWithin(endedA ? b : a, limit);
      return second ? (endedA ? 0 : 1) : -2;
    }
    if (std::chrono::steady_clock::now() > until) {
      killProgram(a);
      killProgram(b);
      return -2;
    }
    std::this_thread::yield();
  }
}

// Waits until `text` appears on a started program's terminal, keeping what
// it wrote there in `seen`. Where there is no terminal (Windows), waits a
// while for the program to reach its wait, and says true.
bool waitForLine(const started& s, const std::string& text, std::string& seen) {
#ifdef _WIN32
  (void)s, (void)text, (void)seen;
  std::this_thread::sleep_for(1500ms);
  return true;
#else
  fcntl(s.terminal, F_SETFL, O_NONBLOCK);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    char chunk[4096];
    ssize_t n = read(s.terminal, chunk, sizeof chunk);
    if (n > 0)
      seen.append(chunk, static_cast<std::size_t>(n));
    else
      std::this_thread::sleep_for(2ms);
  }
  return true;
#endif
}

class Lock : public testing::treeTest {
protected:
  testing::runOptions options(bool terminal = false) const {
    testing::runOptions o;
    o.cwd = dir.string();
    o.terminal = terminal;
    return o;
  }
  runResult batch(const std::vector<std::string>& args) const {
    return testing::runBatch(args, options());
  }
  started start(const std::vector<std::string>& args, bool terminal = true) const {
    return testing::startProgram(testing::batchExe(), args, options(terminal));
  }
  void model(const std::string& name, std::size_t size = 3000) const {
    write(name,
          buildModel(withLayout(modelWithCamerasAtEnd(size, 2), kModelSignature, kCataVersion)));
  }
  void skin(const std::string& name, std::int32_t records = 3) const {
    write(name, buildSkin(wellFormedSkin(records, records + 1)));
  }
  // Two input trees, each with files of its own and one name of the other's
  // with other bytes: "a" and "b".
  void writeTrees() const {
    model("a/creature/wolf/wolf.m2");
    skin("a/creature/wolf/wolf00.skin");
    write("a/creature/wolf/wolf.blp", text("wolf texture"));
    write("a/world/shared.blp", text("shared, from a"));
    model("b/creature/bear/bear.m2", 5000);
    skin("b/creature/bear/bear00.skin", 5);
    write("b/world/shared.blp", text("shared, from b"));
    write("b/world/tex/ground.blp", text("ground"));
  }
  // The files below `top`, by their path below it.
  std::set<std::string> below(const std::string& top) const {
    std::set<std::string> out;
    for (const std::string& f : files())
      if (f.rfind(top + "/", 0) == 0) out.insert(f.substr(top.size() + 1));
    return out;
  }
  // `top` holds the same files as `reference`, byte for byte.
  bool sameTree(const std::string& top, const std::string& reference) const {
    if (below(top) != below(reference)) return false;
    for (const std::string& f : below(top))
      if (read(top + "/" + f) != read(reference + "/" + f)) return false;
    return true;
  }
};

const std::string kWaitingInto = "m2lk-batch: pack: waiting for another run writing into it";

TEST_F(Lock, TwoRunsIntoOneFolderTakeTurnsAndTheLaterOnesTreeStays) {
  writeTrees();
  ASSERT_EQ(batch({"--delete", "--into", "refA", "a"}).status, 0);
  ASSERT_EQ(batch({"--delete", "--into", "refB", "b"}).status, 0);
  ASSERT_FALSE(sameTree("refA", "refB"));
  write("pack/old.blp", text("no input maps here: --delete removes it"));

  heldLock held;
  ASSERT_TRUE(holdLock(at("pack"), held));
  started runs[] = {start({"--delete", "--into", "pack", "a"}),
                    start({"--delete", "--into", "pack", "b"})};
  std::string seen[2];
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(waitForLine(runs[i], kWaitingInto, seen[i])) << i << ": " << seen[i];
  EXPECT_FALSE(hasEnded(runs[0]));
  EXPECT_FALSE(hasEnded(runs[1]));
  EXPECT_EQ(below("pack"), (std::set<std::string>{"old.blp"})) << "nothing written or removed yet";
  letGo(held);

  int first = firstToEnd(runs[0], runs[1], 60s);
  runResult results[] = {testing::finishProgram(runs[0]), testing::finishProgram(runs[1])};
  ASSERT_NE(first, -2) << "the runs did not end";
  for (int i = 0; i < 2; ++i) {
    std::string err = seen[i] + results[i].err;
    EXPECT_EQ(results[i].status, 0) << i << ": " << err;
#ifndef _WIN32
    EXPECT_EQ(err.rfind(kWaitingInto + "\r\n", 0), 0u) << "the first line: " << err;
    EXPECT_EQ(err.find("waiting", kWaitingInto.size()), std::string::npos) << "said once: " << err;
#endif
  }
  if (first == -1) {
    // Seen ended at once: which was later cannot be told, but the tree is one run's.
    EXPECT_TRUE(sameTree("pack", "refA") || sameTree("pack", "refB"));
  } else {
    EXPECT_TRUE(sameTree("pack", first == 0 ? "refB" : "refA"))
        << "the later run's tree, as it alone makes it";
  }
}

// Where an archive stands there before, both runs find it as they begin;
// the later one reads the archive the earlier one wrote meanwhile, not the
// one it found (of tree a alone, which would leave b's files out of it).
TEST_F(Lock, TwoRunsIntoOneArchiveTakeTurnsAndTheLaterOnesArchiveStays) {
  writeTrees();
  // The later run carries over what the earlier one wrote, and its own
  // files win: the archive of one run after the other.
  ASSERT_EQ(batch({"--mpq", "refA.MPQ", "b"}).status, 0);
  ASSERT_EQ(batch({"--mpq", "refA.MPQ", "a"}).status, 0);
  ASSERT_EQ(batch({"--mpq", "refB.MPQ", "a"}).status, 0);
  ASSERT_EQ(batch({"--mpq", "refB.MPQ", "b"}).status, 0);
  ASSERT_EQ(batch({"--mpq", "onlyA.MPQ", "a"}).status, 0);
  ASSERT_NE(read("refA.MPQ"), read("refB.MPQ"));
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older archive" : "where none stands");
    fs::remove_all(pathOf("out"));
    fs::create_directories(pathOf("out"));
    if (older) fs::copy_file(pathOf("onlyA.MPQ"), pathOf("out/patch.MPQ"));
    const std::string waiting = "m2lk-batch: " + native("out/patch.MPQ") +
                                ": waiting for another run writing into its folder";

    heldLock held;
    ASSERT_TRUE(holdLock(at("out"), held));
    const std::string archive = native("out/patch.MPQ");
    started runs[] = {start({"--mpq", archive, "a"}), start({"--mpq", archive, "b"})};
    std::string seen[2];
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(waitForLine(runs[i], waiting, seen[i])) << i << ": " << seen[i];
    EXPECT_FALSE(hasEnded(runs[0]));
    EXPECT_FALSE(hasEnded(runs[1]));
    EXPECT_EQ(below("out"), older ? std::set<std::string>{"patch.MPQ"} : std::set<std::string>{})
        << "nothing written yet, not even a temporary file";
    letGo(held);

    int first = firstToEnd(runs[0], runs[1], 60s);
    runResult results[] = {testing::finishProgram(runs[0]), testing::finishProgram(runs[1])};
    ASSERT_NE(first, -2) << "the runs did not end";
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(results[i].status, 0) << i << ": " << seen[i] << results[i].err;
    EXPECT_EQ(below("out"), (std::set<std::string>{"patch.MPQ"})) << "no temporary file left";
    bytes written = read("out/patch.MPQ");
    if (first == -1) {
      EXPECT_TRUE(written == read("refA.MPQ") || written == read("refB.MPQ"));
    } else {
      EXPECT_EQ(written, read(first == 0 ? "refB.MPQ" : "refA.MPQ"))
          << "the later run's archive, over the earlier one's";
    }
  }
}

// An archive inside its own tree is no input of a run, also when another
// run wrote it while this one waited: both runs write what one run alone does.
TEST_F(Lock, TheArchiveAnotherRunWroteMeanwhileIsNoInput) {
  writeTrees();
  ASSERT_EQ(batch({"--mpq", "ref.MPQ", "a"}).status, 0);
  heldLock held;
  ASSERT_TRUE(holdLock(at("a"), held));
  const std::string archive = native("a/patch.MPQ");
  const std::string waiting =
      "m2lk-batch: " + archive + ": waiting for another run writing into its folder";
  started runs[] = {start({"--mpq", archive, "a"}), start({"--mpq", archive, "a"})};
  std::string seen[2];
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(waitForLine(runs[i], waiting, seen[i])) << i << ": " << seen[i];
  EXPECT_FALSE(exists("a/patch.MPQ"));
  letGo(held);
  for (started& s : runs) {
    ASSERT_TRUE(endsWithin(s, 60s));
    runResult r = testing::finishProgram(s);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read("a/patch.MPQ"), read("ref.MPQ")) << "the first run's archive is not packed";
}

// Off a terminal the run waits all the same, and says nothing of it.
TEST_F(Lock, OffATerminalTheWaitIsSilent) {
  writeTrees();
  fs::create_directories(pathOf("pack"));
  heldLock held;
  ASSERT_TRUE(holdLock(at("pack"), held));
  started s = start({"--into", "pack", "a"}, false);
  std::this_thread::sleep_for(800ms);
  EXPECT_FALSE(hasEnded(s));
  EXPECT_TRUE(below("pack").empty());
  letGo(held);
  ASSERT_TRUE(endsWithin(s, 60s));
  runResult r = testing::finishProgram(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(below("pack").empty());
}

// What never waits for a lock held on "pack": a dry run into it, and runs
// into other places (a folder beside it, an archive in another folder).
TEST_F(Lock, ADryRunAndRunsIntoOtherPlacesDoNotWait) {
  writeTrees();
  fs::create_directories(pathOf("pack"));
  fs::create_directories(pathOf("elsewhere"));
  heldLock held;
  ASSERT_TRUE(holdLock(at("pack"), held));
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "--into", "pack", "a"},
      {"-n", "--mpq", native("pack/patch.MPQ"), "a"},
      {"--into", "other", "a"},
      {"--delete", "--into", native("pack/inner"), "a"},
      {"--mpq", native("elsewhere/patch.MPQ"), "a"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    started s = start(args);
    ASSERT_TRUE(endsWithin(s, 30s)) << "it waited";
    runResult r = testing::finishProgram(s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
  }
  EXPECT_EQ(below("pack").count("inner/world/shared.blp"), 1u);
  EXPECT_TRUE(exists("elsewhere/patch.MPQ"));
  letGo(held);
}

// A run killed while it writes holds no lock: the next one takes it at once.
TEST_F(Lock, AKilledRunHoldsNoLock) {
  model("big/big.m2");
  fs::resize_file(pathOf("big/big.m2"), std::uintmax_t{192} << 20);
  writeTrees();
  started killed = start({"--into", "pack", "big"}, false);
  fs::create_directories(pathOf("pack"));
  bool writing = testing::waitUntilWriting(killed, at("pack"));
  killProgram(killed);
  testing::finishProgram(killed);
  ASSERT_TRUE(writing) << "the run must be killed while it writes for this test to show anything";
  started next = start({"--into", "pack", "a"});
  ASSERT_TRUE(endsWithin(next, 30s)) << "it waited for a run that was killed";
  runResult r = testing::finishProgram(next);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
  EXPECT_TRUE(exists("pack/world/shared.blp"));
}

} // namespace
} // namespace m2lk

// End-to-end: no temporary file outlives its run. A run killed outright
// (SIGKILL; on Windows TerminateProcess) while it writes leaves no file
// beside its outputs, since an output is an unnamed file until it is whole
// (Linux) or a file that the system removes with the process's handles
// (Windows). And an interrupt removes the listed temporary files and ends the
// run by its signal, or with the status that the run settled on.
#include "common/temporary_name.h"

#include "fixture.h"
#include "oracle.h"
#include "run.h"
#include "text.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using namespace fixture;

const bytes kOld = {'o', 'l', 'd'};
constexpr int kModels = 4;

// How a killed run is started, and what it leaves if it is cut short.
struct killedRun {
  const char* name;
  bool batch; // m2lk-batch, else m2lk
  std::vector<std::string> args;
  std::string writesIn; // the folder it writes its outputs in
  std::size_t atOnce;   // how many outputs it writes at once
};
void PrintTo(const killedRun& k, std::ostream* os) { *os << k.name; }

class Killed : public treeTest, public ::testing::WithParamInterface<killedRun> {
protected:
  // A few large models (sparse), each slow enough to write that the run is
  // killed while it writes all of them at once, and so while it neither
  // creates nor commits an output: on Windows a file exists unmarked for a
  // moment as it is created, and stands named as it is renamed into place.
  // And a lone model of 1 GiB for m2lk.
  void writeTree() const {
    for (int i = 0; i < kModels; ++i) {
      std::string name = "tree/m" + std::to_string(i) + "/x.m2";
      write(name, buildModel(modelWithCamerasAtEnd(5000, 3)));
      fs::resize_file(pathOf(name), std::uintmax_t{256} << 20);
    }
    write("solo/big.m2", buildModel(modelWithCamerasAtEnd(400, 0)));
    fs::resize_file(pathOf("solo/big.m2"), std::uintmax_t{1} << 30);
  }
  // The names below the directory that hold a temporary file's mark.
  std::set<std::string> leftovers() const {
    std::set<std::string> left;
    for (const std::string& f : files())
      if (f.find(kTemporaryMark) != std::string::npos) left.insert(f);
    return left;
  }
};

// The older outputs (m2lk's beside its model, the older archive) and the
// inputs stay as they were; every new output is whole; and no other file is
// there, not even for the moment it takes the system to close a killed
// process's files.
TEST_P(Killed, LeavesNoFileBesideItsOutputs) {
  const killedRun& k = GetParam();
  writeTree();
  write("solo/big.m2_lk", kOld);
  // An older archive, whose entry the run would carry over.
  write("older/old.blp", kOld);
  runOptions made;
  made.cwd = dir.string();
  ASSERT_EQ(runBatch({"--mpq", "patch.MPQ", "older"}, made).status, 0);
  const bytes olderArchive = read("patch.MPQ");
  const std::set<std::string> before = files();

  runOptions o;
  o.cwd = dir.string();
  started s = startProgram(k.batch ? batchExe() : m2lkExe(), k.args, o);
  ASSERT_TRUE(waitUntilWriting(s, at(k.writesIn), k.atOnce)) << "the run never wrote";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
#ifdef _WIN32
  TerminateProcess(reinterpret_cast<HANDLE>(s.pid), 137);
  runResult r = finishProgram(s);
  EXPECT_EQ(r.status, 137) << r.err;
#else
  kill(static_cast<pid_t>(s.pid), SIGKILL);
  runResult r = finishProgram(s);
  EXPECT_EQ(r.signal, SIGKILL) << r.err;
#endif

  std::set<std::string> left = leftovers();
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = leftovers();
  }
  EXPECT_EQ(left, std::set<std::string>{}) << "a temporary file outlived the killed run";

  EXPECT_EQ(read("solo/big.m2_lk"), kOld);
  EXPECT_EQ(read("patch.MPQ"), olderArchive)
      << "an archive is renamed into place whole, or not at all";
  int converted = 0;
  for (const std::string& f : files()) {
    if (before.count(f) != 0 || left.count(f) != 0) continue;
    SCOPED_TRACE(f);
    ASSERT_TRUE(startsWith(f, "out/")) << "a file that no run of this test writes";
    std::string in = "tree/" + f.substr(4);
    ++converted;
    EXPECT_EQ(lkModelMismatch(read(in), read(f)), "");
  }
  EXPECT_LT(converted, kModels) << "the run must be cut short for this test to show anything";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Killed,
    ::testing::Values(killedRun{"M2lk", false, {native("solo/big.m2")}, "solo", 1},
                      killedRun{"BatchInto", true, {"-j", "4", "--into", "out", "tree"}, "out", 4},
                      killedRun{"BatchArchive", true, {"--mpq", "patch.MPQ", "tree"}, ".", 1}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
class Interrupt : public treeTest {};

// The probe's output is a named temporary file, listed for the handler, so
// that only the handler can remove it. Until the run settles its status,
// each signal ends it as that signal does; once settled, with that status,
// except SIGPIPE, which keeps its own ending.
TEST_F(Interrupt, RemovesTheTemporaryFilesAndEndsAsSettled) {
  struct interruptCase {
    int sig;
    int settled; // the status given to exitOnInterruptWith, or -1 for none
    int status;  // the exit status it must end with, or -1 for a death by `sig`
  };
  const interruptCase cases[] = {
      {SIGINT, -1, -1}, {SIGTERM, -1, -1}, {SIGHUP, -1, -1}, {SIGQUIT, -1, -1}, {SIGINT, 0, 0},
      {SIGTERM, 3, 3},  {SIGHUP, 1, 1},    {SIGQUIT, 0, 0},  {SIGPIPE, 0, -1},
  };
  int n = 0;
  for (const interruptCase& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sig) + ", settled " + std::to_string(c.settled));
    std::string folder = "case" + std::to_string(n++);
    fs::create_directories(pathOf(folder));
    runOptions o;
    o.outPipe = true;
    std::vector<std::string> args = {at(folder)};
    if (c.settled >= 0) args.push_back(std::to_string(c.settled));
    started s = startProgram(M2LK_INTERRUPT_PROBE, args, o);
    std::string line;
    for (char ch; line.find('\n') == std::string::npos && ::read(s.outPipe, &ch, 1) == 1;)
      line += ch;
    ASSERT_TRUE(startsWith(line, "ready ")) << line;
    const std::string temporary = line.substr(6, line.size() - 7);
    EXPECT_TRUE(fs::exists(temporary)) << "the probe's output has a name: " << temporary;

    kill(static_cast<pid_t>(s.pid), c.sig);
    runResult r = finishProgram(s);
    if (c.status < 0) {
      EXPECT_EQ(r.signal, c.sig) << r.err;
    } else {
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.status, c.status) << r.err;
    }
    EXPECT_FALSE(fs::exists(temporary)) << "the handler removes the listed temporary file";
    EXPECT_TRUE(fs::is_empty(pathOf(folder)));
  }
}
#endif

} // namespace
} // namespace m2lk::testing

// The file layer on real files. The copy of unchanged bytes: inside the
// kernel where it can, through the buffer where the kernel declines, and
// refused either way when the input holds fewer bytes than it had when it
// was opened. An output's temporary file: unnamed while it is written (on
// Linux) or marked to go with the process (on Windows), or a named file
// where the file system takes neither; either way the folder holds the whole
// output or nothing new once it is committed or discarded.
#include "common/file_io.h"
#include "common/temporary_name.h"

#include "fixture.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;

// Copies [offset, offset + length) of `src` into a new output and commits it.
struct copied {
  copyResult result;
  std::string reason;
  copyState state;
  bytes out;
};
copied copyThrough(const fs::path& src, const fs::path& dst, std::uint64_t offset,
                   std::uint64_t length) {
  copied c{};
  inputFile in;
  std::string reason;
  EXPECT_EQ(openInput(src.string(), in, reason), openResult::opened) << reason;
  outputFile out;
  EXPECT_TRUE(createOutput(dst.string(), out, reason)) << reason;
  c.result = copyRange(in, out, offset, length, c.state, c.reason);
  closeInput(in);
  if (c.result == copyResult::copied) {
    EXPECT_TRUE(commitOutput(out, reason)) << reason;
    c.out = readFile(dst.string());
  } else {
    discardOutput(out);
  }
  return c;
}

class CopyRange : public ::testing::Test {
protected:
  fs::path here = scratchDirectory(fs::temp_directory_path(), "io");
  fs::path other = scratchOnAnotherFileSystem(here, "io"); // empty when there is none
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(here, ec);
    if (!other.empty()) fs::remove_all(other, ec);
  }
};

TEST_F(CopyRange, CopiesTheSameBytesInsideTheKernelAndThroughTheBuffer) {
  // More than the fallback buffer holds, so that it is used several times.
  const bytes content = patternBytes((3 << 20) + 12345, 7);
  ASSERT_TRUE(writeFile((here / "in").string(), content));
  const std::uint64_t at = 1000, length = content.size() - at - 10;
  bytes want(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at + length));
  std::fill(want.begin(), want.begin() + at, 0); // a copy at an offset leaves a hole before it

  copied same = copyThrough(here / "in", here / "out", at, length);
  ASSERT_EQ(same.result, copyResult::copied) << same.reason;
  EXPECT_EQ(same.out, want);
#ifdef __linux__
  EXPECT_EQ(same.state.kernelBytes, length) << "the kernel copies within one file system";
#else
  EXPECT_EQ(same.state.streamedBytes, length);
#endif

  if (other.empty()) GTEST_SKIP() << "no second file system (/dev/shm) to copy from";
  ASSERT_TRUE(writeFile((other / "in").string(), content));
  copied across = copyThrough(other / "in", here / "across", at, length);
  ASSERT_EQ(across.result, copyResult::copied) << across.reason;
  EXPECT_EQ(across.out, want);
  EXPECT_EQ(across.state.streamedBytes, length) << "across file systems the bytes are streamed";
  EXPECT_EQ(across.state.kernelBytes, 0u);
}

// A file that shrank after it was opened and planned holds fewer bytes than
// the plan copies: the copy must fail, not leave a short output.
TEST_F(CopyRange, AFileShorterThanTheCopyIsRefused) {
  const bytes content = patternBytes(200000, 3);
  std::vector<fs::path> dirs = {here};
  if (!other.empty()) dirs.push_back(other);
  for (const fs::path& d : dirs) {
    SCOPED_TRACE(d.string());
    ASSERT_TRUE(writeFile((d / "in").string(), content));
    copied c = copyThrough(d / "in", here / "short", 100, content.size());
    EXPECT_EQ(c.result, copyResult::readFailed);
    EXPECT_EQ(c.reason, "cannot read: the file ended early (was it changed while being read?)");
    EXPECT_FALSE(fs::exists(here / "short"));
    EXPECT_EQ(std::distance(fs::directory_iterator(here), fs::directory_iterator()), 1)
        << "no temporary file is left";
  }
}

// Run with the platform's own temporary files, and with named ones alone, as
// on a file system that takes neither an unnamed file nor the mark.
class Output : public ::testing::TestWithParam<bool> {
protected:
  fs::path here = scratchDirectory(fs::temp_directory_path(), "output");
  bool namedOnly() const { return GetParam(); }
  void SetUp() override { useNamedTemporariesOnly(namedOnly()); }
  void TearDown() override {
    useNamedTemporariesOnly(false);
    std::error_code ec;
    fs::remove_all(here, ec);
  }
  std::set<std::string> names(const fs::path& d) const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(d)) n.insert(e.path().filename().string());
    return n;
  }
  std::string at(const std::string& name) const { return (here / name).string(); }
  // Creates the output at `name` and writes `content` to it; checks the form
  // its temporary file has and which names the folder holds meanwhile: those
  // of `before`, and the temporary file's where it has a name.
  void startOutput(const std::string& name, const bytes& content, outputFile& out,
                   const std::set<std::string>& before) const {
    std::string reason;
    ASSERT_TRUE(createOutput(at(name), out, reason)) << reason;
    ASSERT_TRUE(writeAt(out, 0, content.data(), content.size(), reason)) << reason;
    std::set<std::string> want = before;
#ifdef __linux__
    const bool unnamed = !namedOnly();
#else
    const bool unnamed = false;
#endif
    EXPECT_EQ(out.unnamed, unnamed);
    if (unnamed) {
      EXPECT_EQ(out.temporary, "");
    } else {
      std::string temporary = fs::path(out.temporary).filename().string();
      std::size_t stem = 0;
      EXPECT_TRUE(hasTemporarySuffix(temporary, stem)) << temporary;
      EXPECT_EQ(temporary.substr(0, stem), name);
      want.insert(temporary);
    }
#ifdef _WIN32
    EXPECT_EQ(out.removedOnClose, !namedOnly()) << "marked to go with the process";
#else
    EXPECT_FALSE(out.removedOnClose);
#endif
    EXPECT_EQ(names(here), want);
  }
};

TEST_P(Output, TheFolderHoldsTheWholeOutputOrNothingNew) {
  const bytes older = patternBytes(5000, 1), content = patternBytes(300000, 2);
  ASSERT_TRUE(writeFile(at("out"), older));
#ifndef _WIN32
  ASSERT_EQ(::chmod(at("out").c_str(), 0640), 0);
#endif
  std::string reason;

  // Discarded, the older output stays as it was; a new one never appears.
  outputFile discarded;
  startOutput("out", content, discarded, {"out"});
  discardOutput(discarded);
  EXPECT_EQ(names(here), std::set<std::string>{"out"});
  EXPECT_EQ(readFile(at("out")), older);
  outputFile fresh;
  startOutput("fresh", content, fresh, {"out"});
  discardOutput(fresh);
  discardOutput(fresh); // a second call finds nothing left
  EXPECT_EQ(names(here), std::set<std::string>{"out"});

  // Committed, the output replaces the older one and keeps its permission
  // bits, and nothing else is left.
  outputFile committed;
  startOutput("out", content, committed, {"out"});
  ASSERT_TRUE(commitOutput(committed, reason)) << reason;
  EXPECT_EQ(names(here), std::set<std::string>{"out"});
  EXPECT_EQ(readFile(at("out")), content);
  EXPECT_EQ(committed.fd, -1);
  EXPECT_EQ(committed.temporary, "");
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(at("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A symlink at the path is replaced, not written through.
  ASSERT_TRUE(writeFile(at("target"), older));
  fs::create_symlink("target", here / "link");
  outputFile linked;
  startOutput("link", content, linked, {"out", "target", "link"});
  ASSERT_TRUE(commitOutput(linked, reason)) << reason;
  EXPECT_EQ(names(here), (std::set<std::string>{"out", "target", "link"}));
  EXPECT_FALSE(fs::is_symlink(here / "link"));
  EXPECT_EQ(readFile(at("link")), content);
  EXPECT_EQ(readFile(at("target")), older);
#endif
}

// Room reserved ahead and bytes copied by the kernel land in the temporary
// file, whichever form it has.
TEST_P(Output, ReservedRoomAndCopiedBytesAreTheOutputs) {
  const bytes content = patternBytes((2 << 20) + 777, 5);
  ASSERT_TRUE(writeFile(at("in"), content));
  std::string reason;
  inputFile in;
  ASSERT_EQ(openInput(at("in"), in, reason), openResult::opened) << reason;
  outputFile out;
  startOutput("out", {}, out, {"in"});
  ASSERT_TRUE(reserveOutput(out, content.size() + 100, reason)) << reason;
  copyState state;
  ASSERT_EQ(copyRange(in, out, 0, content.size(), 100, state, reason), copyResult::copied)
      << reason;
  closeInput(in);
#ifdef __linux__
  EXPECT_EQ(state.kernelBytes, content.size());
#endif
  ASSERT_TRUE(writeAt(out, 0, content.data(), 100, reason)) << reason;
  ASSERT_TRUE(commitOutput(out, reason)) << reason;
  bytes want(content.begin(), content.begin() + 100);
  want.insert(want.end(), content.begin(), content.end());
  EXPECT_EQ(readFile(at("out")), want);
  EXPECT_EQ(names(here), (std::set<std::string>{"in", "out"}));
}

#ifndef _WIN32
// A write past the file size limit, or room reserved past it, fails with
// its reason, and the output is discarded without a trace.
TEST_P(Output, AWriteOverTheSizeLimitFailsAndLeavesNothing) {
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = {64 << 10, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bytes content = patternBytes(128 << 10, 3);
  std::string reason;
  outputFile written, reserved;
  ASSERT_TRUE(createOutput(at("written"), written, reason)) << reason;
  EXPECT_FALSE(writeAt(written, 0, content.data(), content.size(), reason));
  EXPECT_EQ(reason, "cannot write: File too large");
  discardOutput(written);
  ASSERT_TRUE(createOutput(at("reserved"), reserved, reason)) << reason;
#ifdef __linux__
  reason.clear();
  EXPECT_FALSE(reserveOutput(reserved, 1 << 20, reason));
  EXPECT_EQ(reason, "cannot write: File too large");
#endif
  discardOutput(reserved);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(names(here), std::set<std::string>{});
}
#endif

#ifdef __linux__
// An unnamed file holds no name in its folder: the folder can be removed
// while it is written, where a named temporary file keeps it. The commit then
// has nowhere to name the file, fails, and leaves nothing.
TEST_P(Output, AFolderGoneUnderAnUnnamedOutputFailsItsCommit) {
  fs::create_directory(here / "gone");
  const bytes content = patternBytes(1000, 4);
  std::string reason;
  outputFile out;
  ASSERT_TRUE(createOutput(at("gone/out"), out, reason)) << reason;
  ASSERT_TRUE(writeAt(out, 0, content.data(), content.size(), reason)) << reason;
  std::error_code ec;
  if (namedOnly()) {
    EXPECT_FALSE(fs::remove(here / "gone", ec)) << "the folder holds the temporary file";
    discardOutput(out);
    EXPECT_EQ(names(here / "gone"), std::set<std::string>{});
    return;
  }
  ASSERT_TRUE(fs::remove(here / "gone", ec)) << "an empty folder while its output is written";
  EXPECT_FALSE(commitOutput(out, reason));
  EXPECT_EQ(reason, "cannot create a temporary file beside it: No such file or directory");
  EXPECT_EQ(out.fd, -1);
  EXPECT_EQ(names(here), std::set<std::string>{});
}
#endif

INSTANTIATE_TEST_SUITE_P(Forms, Output, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "NamedOnly" : "AsThePlatformMakesIt";
});

} // namespace
} // namespace m2lk

// The copy of unchanged bytes, on real files: inside the kernel where it
// can, through the buffer where the kernel declines, and refused either way
// when the input holds fewer bytes than it had when it was opened.
#include "common/file_io.h"

#include "fixture.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <filesystem>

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

} // namespace
} // namespace m2lk

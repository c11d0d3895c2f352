/*
 * Tests when the program keeps its console window open, from a bare count, and how much input the
 * wait then takes, with scratch files standing in for the terminal.
 */
#include "batch/console.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace m2lk::batch {
namespace {

TEST(Console, WaitsOnlyWhenItHasItsConsoleToItself) {
  EXPECT_TRUE(startedWithItsOwnConsole(1)) << "dropped on, or double-clicked";
  EXPECT_FALSE(startedWithItsOwnConsole(2)) << "started from a console: the shell shares it";
  EXPECT_FALSE(startedWithItsOwnConsole(0)) << "no console at all: a script or a service";
}

TEST(Console, TheWaitEndsAtEnterOrAtTheEndOfInput) {
  for (const char* typed : {"\n", "some words\nmore", ""}) {
    fixture::scratchFile inFile = fixture::openScratchFile("console-in");
    fixture::scratchFile outFile = fixture::openScratchFile("console-out");
    std::FILE* in = inFile.file;
    std::FILE* out = outFile.file;
    ASSERT_TRUE(in && out);
    std::fputs(typed, in);
    // A stream just written must be repositioned before it is read; this also puts the typed text
    // ahead of the wait.
    std::rewind(in);
    waitForEnter(in, out);
    std::string rest;
    for (int c; (c = std::fgetc(in)) != EOF;) rest += static_cast<char>(c);
    std::string typedText = typed;
    // What stays unread shows where the wait stopped: in "some words\nmore" the newline is at 10,
    // so "more" must remain; without a newline nothing may.
    std::size_t line = typedText.find('\n');
    EXPECT_EQ(rest, line == std::string::npos ? "" : typedText.substr(line + 1));
    std::rewind(out);
    char said[64] = {};
    // Reads at most 63 bytes into the zeroed buffer, so the text stays terminated for the
    // comparison.
    std::fread(said, 1, sizeof said - 1, out);
    EXPECT_STREQ(said, "Press Enter to close this window");
    fixture::closeScratchFile(inFile);
    fixture::closeScratchFile(outFile);
  }
}

} // namespace
} // namespace m2lk::batch

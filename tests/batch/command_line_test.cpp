// End-to-end: m2lk-batch's command line, read as getopt_long reads one:
// bundled short options, values joined or apart, "--", the answers of -h,
// --help and --version, and usage errors in three lines with exit status 2.
// And its help, man page and document, which must say the same.
#include "fixture.h"
#include "run.h"
#include "source_tree.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

namespace m2lk {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using testing::runResult;
using testing::sourceFile;

// Stands for an output from an earlier run; finding it unchanged shows that the run left the file
// alone.
const bytes kOld = {'o', 'l', 'd'};

// Text after the last newline is dropped: "a\nb" gives just "a". A check on the lines of a message
// therefore also requires its final newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

// Handles spaces alone, so callers turn newlines into spaces first; "  a  b " becomes "a b".
std::string collapseSpaces(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The words of a man page section as a reader sees them: font macros
// dropped, escapes and quotes taken away, one space between words.
std::string manText(const std::string& page, const std::string& section) {
  std::string text;
  bool in = false;
  for (const std::string& line : lines(page)) {
    // A heading switches the section on or off, and its text must equal the name asked for
    // exactly.
    if (line.rfind(".SH ", 0) == 0) {
      in = line == ".SH " + section;
      continue;
    }
    if (!in) continue;
    std::string words = line;
    // A line that starts with a dot is a macro: ".BR word" has its space at index 3, so the
    // macro's name is the two characters from index 1. Font macros keep their arguments, and lines
    // with other macros are dropped whole.
    if (!words.empty() && words[0] == '.') {
      std::size_t space = words.find(' ');
      std::string macro = words.substr(1, space == std::string::npos ? space : space - 1);
      if (!std::set<std::string>{"B", "I", "BR", "BI", "IR", "RB", "RI", "IB"}.count(macro))
        continue;
      words = space == std::string::npos ? "" : words.substr(space + 1);
    }
    // An escaped hyphen "\-" becomes "-". Only the backslash goes, so an inline "\fB" would leave
    // "fB" in the text.
    for (char c : words)
      if (c != '\\' && c != '"') text += c;
    // Stands for the line break, so that words on neighbouring lines do not run together.
    text += ' ';
  }
  std::string out = collapseSpaces(text);
  // Arguments of font macros were separated by spaces that the printed page does not show. The
  // four loops take them out: "[ OPTION ] ..." ends as "[OPTION]...".
  for (std::size_t at; (at = out.find("[ ")) != std::string::npos;) out.erase(at + 1, 1);
  for (std::size_t at; (at = out.find(" ]")) != std::string::npos;) out.erase(at, 1);
  for (std::size_t at; (at = out.find(" ,")) != std::string::npos;) out.erase(at, 1);
  for (std::size_t at; (at = out.find(" ...")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// The options a --help lists, as it heads each: "-u, --update", "--into
// DIR", "-j N". An option's first line starts with "-" within its indent;
// its head ends where its words begin, after two spaces or more, or at the
// end of the line, when the words begin below it.
std::set<std::string> helpOptions(const std::string& help) {
  std::set<std::string> out;
  for (const std::string& line : lines(help)) {
    std::size_t name = line.find_first_not_of(' ');
    if (name == std::string::npos || name < 2 || name > 6 || line[name] != '-') continue;
    out.insert(collapseSpaces(line.substr(name, line.find("  ", name) - name)));
  }
  return out;
}

// The options a man page's OPTIONS section heads, the line after each .TP,
// as a reader sees it ("-u, --update", "--into DIR").
std::set<std::string> manOptions(const std::string& page) {
  std::set<std::string> out;
  bool in = false, head = false;
  for (const std::string& line : lines(page)) {
    if (line.rfind(".SH ", 0) == 0) in = line == ".SH OPTIONS";
    if (!in) continue;
    if (head) out.insert(manText(".SH H\n" + line + "\n", "H"));
    head = line == ".TP";
  }
  return out;
}

// The options a document's list heads: each item that begins with options
// in backquotes, separated by ", " ("- `-u`, `--update`: ...", "- `--into
// DIR`: ...").
std::set<std::string> documentOptions(const std::string& text) {
  std::set<std::string> out;
  for (const std::string& line : lines(text)) {
    if (line.rfind("- `-", 0) != 0) continue;
    std::string head;
    for (std::size_t at = 2; at < line.size() && line[at] == '`';) {
      std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      head += (head.empty() ? "" : ", ") + line.substr(at + 1, end - at - 1);
      at = end + 1;
      if (line.compare(at, 2, ", ") != 0) break;
      at += 2;
    }
    out.insert(head);
  }
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes of UTF-8 text can be where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs the program in the temporary tree, so that the paths it prints are the short names the
// tables expect.
class CommandLine : public testing::treeTest {
protected:
  runResult batch(const std::vector<std::string>& args) const {
    testing::runOptions o;
    o.cwd = dir.string();
    return testing::runBatch(args, o);
  }
  void model(const std::string& name) const {
    write(name, buildModel(modelWithCamerasAtEnd(3000, 2)));
  }
  // The one-line synopsis, as --help gives it first.
  std::string synopsis() const {
    // Runs the program anew on each call; with no output it returns an empty string, which the
    // callers' checks then reject.
    std::vector<std::string> help = lines(batch({"--help"}).out);
    return help.empty() ? "" : help[0];
  }
};

// Every way of writing options that getopt_long takes, each checked by what
// the run then does: a dry run lists (-n), an update leaves the newer output
// (-u), verbose prints the summary (-v), --into writes under the folder.
TEST_F(CommandLine, OptionsAreTakenAsGetoptLongTakesThem) {
  // Each row needs at least two arguments, since the trace below prints the first two. 256 is the
  // largest value -j takes, and a second -j after the first is accepted.
  const struct {
    std::vector<std::string> args;
    std::string out; // standard output, whole
    bool summary;    // whether the summary is printed (-v)
    std::set<std::string> written;
  } cases[] = {
      {{"-nv", "wolf.m2"}, "wolf.m2 -> wolf.m2_lk\n", true, {}},
      {{"-vn", "wolf.m2"}, "wolf.m2 -> wolf.m2_lk\n", true, {}},
      {{"wolf.m2", "-n"}, "wolf.m2 -> wolf.m2_lk\n", false, {}},
      {{"-uv", "wolf.m2", "bear.m2"}, "bear.m2 -> bear.m2_lk\n", true, {"bear.m2_lk"}},
      {{"-u", "-v", "wolf.m2", "bear.m2"}, "bear.m2 -> bear.m2_lk\n", true, {"bear.m2_lk"}},
      {{"--update", "--verbose", "bear.m2"}, "bear.m2 -> bear.m2_lk\n", true, {"bear.m2_lk"}},
      {{"-uvnj8", "bear.m2"}, "bear.m2 -> bear.m2_lk\n", true, {}},
      {{"-j8", "bear.m2"}, "", false, {"bear.m2_lk"}},
      {{"-j", "8", "bear.m2"}, "", false, {"bear.m2_lk"}},
      {{"-uj", "256", "bear.m2"}, "", false, {"bear.m2_lk"}},
      {{"-j1", "-j", "2", "bear.m2"}, "", false, {"bear.m2_lk"}},
      {{"--into=pack", "bear.m2"}, "", false, {"pack/bear.m2"}},
      {{"--into", "pack", "bear.m2"}, "", false, {"pack/bear.m2"}},
      {{"bear.m2", "--into", "pack"}, "", false, {"pack/bear.m2"}},
      {{"-n", "--", "-u.m2"}, "-u.m2 -> -u.m2_lk\n", false, {}},
      {{"--", "-u.m2"}, "", false, {"-u.m2_lk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Clears what the previous row left, so each row starts from the same four files.
    for (const std::string& f : files()) fs::remove(dir / f);
    model("wolf.m2");
    write("wolf.m2_lk", kOld); // newer than its input: -u leaves it
    // A whole hour apart, so the order of the two times does not hang on how finely the file
    // system records them.
    fs::last_write_time(dir / "wolf.m2",
                        fs::last_write_time(dir / "wolf.m2_lk") - std::chrono::hours(1));
    // Has no output yet, so -u converts it while it passes over wolf.m2.
    model("bear.m2");
    model("-u.m2");
    std::set<std::string> before = files();
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Leaves out the first letter, so the summary is recognised with either case of it, and as
    // "convert" or "converted".
    EXPECT_EQ(r.err.find("onvert") != std::string::npos, c.summary) << r.err;
    std::set<std::string> written;
    // Collects only names that were not there before. Replacing wolf.m2_lk would not show here,
    // which is why its contents are checked below.
    for (const std::string& f : files())
      if (!before.count(f)) written.insert(f);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(read("wolf.m2_lk"), kOld) << "-u or -n always leaves the newer output";
  }
}

// The text of --help serves as the expected answer for its other spellings, and the version comes
// from the library, so neither is copied into the test.
TEST_F(CommandLine, HelpAndVersionAnswerOnStandardOutputWithStatus0) {
  model("wolf.m2");
  std::string help = batch({"--help"}).out;
  ASSERT_EQ(help.rfind("usage: m2lk-batch [OPTION]... ", 0), 0u) << help;
  const std::string version = std::string("m2lk-batch ") + m2lk::version() + "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, help},
      {{"-h"}, help},
      {{"-uh", "wolf.m2"}, help},
      {{"wolf.m2", "-h", "--unknown"}, help}, // an answer ends the reading, as in coreutils
      {{"--version"}, version},
      {{"--version", "--help"}, version},
      {{"-n", "--version", "wolf.m2"}, version},
  };
  // The first answer met wins: --version before --help prints the version, and the unknown option
  // after -h is not reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(exists("wolf.m2_lk"));
  // Every line fits a terminal of 80 columns.
  for (const std::string& line : lines(help)) EXPECT_LE(line.size(), 79u) << line;
}

// Compares the entire error output, which must be three lines: the message, the synopsis that
// --help shows first, and the hint.
TEST_F(CommandLine, AUsageErrorIsItsMessageTheSynopsisAndWhereToReadMore) {
  model("wolf.m2");
  const std::string usage = synopsis();
  ASSERT_EQ(usage.rfind("usage: m2lk-batch ", 0), 0u);
  // The message is the part after the program's name. "--fast=yes" is reported without its value,
  // "-uxv" by the letter x alone, and "-vR" under the long name --relative; "-1" after -j is read
  // as its value, not as an option.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no PATH to convert"},
      {{"-u"}, "no PATH to convert"},
      {{"--fast", "wolf.m2"}, "unknown option --fast"},
      {{"--fast=yes", "wolf.m2"}, "unknown option --fast"},
      {{"--up", "wolf.m2"}, "unknown option --up"}, // long names are never abbreviated
      {{"-x", "wolf.m2"}, "unknown option -x"},
      {{"-uxv", "wolf.m2"}, "unknown option -x"},
      {{"---u", "wolf.m2"}, "unknown option ---u"},
      {{"--json=yes", "wolf.m2"}, "--json takes no value"},
      {{"--help=me"}, "--help takes no value"},
      {{"-j", "0", "wolf.m2"}, "-j takes a number of conversions from 1 to 256"},
      {{"-j257", "wolf.m2"}, "-j takes a number of conversions from 1 to 256"},
      {{"-j", "many", "wolf.m2"}, "-j takes a number of conversions from 1 to 256"},
      {{"-j", "-1", "wolf.m2"}, "-j takes a number of conversions from 1 to 256"},
      {{"-j8x", "wolf.m2"}, "-j takes a number of conversions from 1 to 256"},
      {{"wolf.m2", "-j"}, "-j takes a number of conversions from 1 to 256"},
      {{"wolf.m2", "-uj"}, "-j takes a number of conversions from 1 to 256"},
      {{"wolf.m2", "--into"}, "--into takes a folder"},
      {{"--into=", "wolf.m2"}, "--into takes a folder"},
      {{"--delete", "wolf.m2"}, "--delete takes --into or --mpq"},
      {{"-vR", "wolf.m2"}, "--relative takes --into or --mpq"},
      {{"--converted-only", "wolf.m2"}, "--converted-only takes --into or --mpq"},
      {{"--into", "pack", "--mpq=p.MPQ", "wolf.m2"}, "--into and --mpq do not go together"},
      {{"--compress", "wolf.m2"}, "--compress takes --mpq"},
      {{"--compress", "--into", "pack", "wolf.m2"}, "--compress takes --mpq"},
      {{"--exclude", "", "wolf.m2"}, "--exclude takes a pattern"},
  };
  // The first row has no arguments, hence the test for empty before args[0] is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    runResult r = batch(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err),
              (std::vector<std::string>{"m2lk-batch: " + c.message, usage,
                                        "Try 'm2lk-batch --help' for more information."}));
  }
  EXPECT_FALSE(exists("wolf.m2_lk")) << "no mistaken command line converts anything";
}

// The numbers of a text that stand alone as words (an exit status), not
// part of a name or a count of something ("-j8", "10 minutes").
std::set<int> statusesIn(const std::string& text) {
  std::set<int> out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) continue;
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const bool alone =
        (at == 0 || std::string(" ,(|\n").find(text[at - 1]) != std::string::npos) &&
        (end == text.size() || std::string(" ,)|\n").find(text[end]) != std::string::npos);
    if (alone) out.insert(std::stoi(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// The exit statuses: --help, the man page's EXIT STATUS (the statuses each
// .TP heads) and docs/batch.md's table (its first column) list the same
// ones, and each says what --from adds (a DATA refused, an archive of the
// client that cannot be read).
TEST_F(CommandLine, ExitStatusesAgreeInHelpManPageAndDocument) {
  const std::string help = batch({"--help"}).out;
  const std::string page = sourceFile("man/m2lk-batch.1");
  const std::string document = sourceFile("docs/batch.md");
  ASSERT_NE(help.find("Exit status:"), std::string::npos);
  const std::string helpText = help.substr(help.find("Exit status:") + 12);

  // The statuses that each .TP of EXIT STATUS heads.
  std::set<int> manStatuses;
  const std::string exitText = manText(page, "EXIT STATUS");
  {
    bool in = false, heading = false;
    for (const std::string& line : lines(page)) {
      if (line.rfind(".SH ", 0) == 0) in = line == ".SH EXIT STATUS";
      if (!in) continue;
      if (line == ".TP") {
        heading = true;
        continue;
      }
      if (!heading) continue;
      heading = false;
      std::string words;
      for (char c : line)
        if (c != '"' && c != '\\') words += c;
      for (int n : statusesIn(words)) manStatuses.insert(n);
    }
  }
  std::set<int> documentStatuses;
  std::string table;
  {
    bool in = false;
    for (const std::string& line : lines(document)) {
      if (line.rfind("| Exit |", 0) == 0) in = true;
      if (!in) continue;
      if (line.empty() || line[0] != '|') break;
      table += line + "\n";
      std::size_t cell = line.find('|', 1);
      for (int n : statusesIn(line.substr(1, cell - 1))) documentStatuses.insert(n);
    }
  }
  const std::set<int> helpStatuses = statusesIn(helpText);
  EXPECT_EQ(helpStatuses, (std::set<int>{0, 1, 2, 130, 131, 141, 143})) << helpText;
  EXPECT_EQ(manStatuses, helpStatuses) << exitText;
  EXPECT_EQ(documentStatuses, helpStatuses) << table;
  for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
           {"--help", helpText}, {"man page", exitText}, {"docs/batch.md", table}}) {
    SCOPED_TRACE(where);
    const std::string words = lower(collapseSpaces(text));
    EXPECT_NE(words.find("--from"), std::string::npos) << words;
    EXPECT_NE(words.find("data"), std::string::npos) << words;
    EXPECT_NE(words.find("archive"), std::string::npos) << words;
  }
}

// --help and the man page list the same options, the same synopsis, the
// range of -j, which options exclude each other and what -v does under
// --json. docs/batch.md gives the synopsis and points to both for the
// options, and lists none of its own (the man page is their one long text):
// each option it names in passing is one of the program's.
TEST_F(CommandLine, HelpManPageAndDocumentAgree) {
  std::string help = batch({"--help"}).out;
  std::string page = sourceFile("man/m2lk-batch.1");
  std::string document = sourceFile("docs/batch.md");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(document.empty());

  std::string usage = synopsis().substr(std::string("usage: ").size());
  EXPECT_EQ(manText(page, "SYNOPSIS"), usage);
  EXPECT_NE(document.find("\n" + usage + "\n"), std::string::npos) << usage;

  std::string manOptions = manText(page, "OPTIONS");
  std::set<std::string> longOptions;
  int listed = 0;
  for (const std::string& line : lines(help)) {
    std::size_t name = line.find_first_not_of(' ');
    if (name < 2 || name > 6 || line[name] != '-') continue; // not an option's first line
    std::string names = collapseSpaces(line.substr(name, line.find("   ", name) - name));
    ++listed;
    EXPECT_NE(manOptions.find(names), std::string::npos) << "man page lacks " << names;
    for (std::size_t at = 0; (at = names.find("--", at)) != std::string::npos; at += 2)
      longOptions.insert(names.substr(at, names.find_first_of(" ,", at) - at));
  }
  EXPECT_GE(listed, 8);
  EXPECT_TRUE(longOptions.count("--into") && longOptions.count("--version"));

  const std::string helpText = collapseSpaces([&] {
    std::string s = help;
    for (char& c : s)
      if (c == '\n') c = ' ';
    return s;
  }());
  for (const char* fact :
       {"from 1 to 256", "--relative, --converted-only and --delete take --into or --mpq",
        "--into and --mpq do not go together", "--compress takes --mpq",
        "with --json, the input -> output lines are left out"}) {
    SCOPED_TRACE(fact);
    EXPECT_NE(lower(helpText).find(fact), std::string::npos) << "--help";
    EXPECT_NE(lower(manText(page, "OPTIONS")).find(fact), std::string::npos) << "man page";
  }

  EXPECT_EQ(documentOptions(document), std::set<std::string>{})
      << "docs/batch.md lists options of its own; their text is the man page's";
  std::string documentText = document;
  for (char& c : documentText)
    if (c == '\n') c = ' ';
  documentText = collapseSpaces(documentText);
  for (const char* pointer : {"`man m2lk-batch`", "`m2lk-batch --help`", "m2lk-batch.txt"})
    EXPECT_NE(documentText.find(pointer), std::string::npos)
        << "docs/batch.md does not point to " << pointer;
  // "--into", "--into=DIR", "--json>": a long option's name ends at the
  // first character that cannot be in one. "--" alone (the end of
  // options) and a table's "|---|" name none.
  int named = 0;
  for (std::size_t at = 0; (at = document.find("--", at)) != std::string::npos;) {
    std::size_t end = document.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    std::string option = document.substr(at, end - at);
    at = end;
    if (option.size() == 2 || option[2] == '-') continue;
    ++named;
    EXPECT_TRUE(longOptions.count(option))
        << "docs/batch.md names " << option << ", which m2lk-batch --help does not list";
  }
  EXPECT_GE(named, 10);
}

// The option table of each program is the one source of its options: its
// --help is made from it, and its man page's OPTIONS, the one long text of
// each, heads each option of it with its value's name, and no other (the
// man page's "--", the end of options, aside: no option of the table).
TEST_F(CommandLine, TheManPagesHeadExactlyTheProgramsOptions) {
  const struct {
    std::string program;
    runResult help;
    std::string page;
    std::set<std::string> least;
  } cases[] = {
      {"m2lk", testing::runM2lk({"--help"}), "man/m2lk.1", {"-h, --help", "--version"}},
      {"m2lk-batch",
       batch({"--help"}),
       "man/m2lk-batch.1",
       {"-u, --update", "--into DIR", "--mpq FILE", "--exclude PATTERN", "-j N", "--version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(c.help.status, 0);
    std::set<std::string> options = helpOptions(c.help.out);
    for (const std::string& o : c.least) EXPECT_TRUE(options.count(o)) << "--help lacks " << o;
    std::set<std::string> page = manOptions(sourceFile(c.page));
    EXPECT_TRUE(page.erase("--") || c.program == "m2lk") << c.page << " tells no --";
    EXPECT_EQ(page, options) << c.page;
  }
}

} // namespace
} // namespace m2lk

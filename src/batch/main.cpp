// m2lk-batch [-u] [-n] [-v] [--json] [--into DIR] [-j N] [--] PATH...:
// converts every model under each PATH, with its companion skins, to the lk
// layout, several at a time.
//
// The command line is read as getopt_long reads it, by a parser of its own
// so that the Windows build reads it the same: short options bundle (-uv),
// a short option's value is the rest of its word or the next word (-j8,
// -j 8, -uvj8), a long option's value follows '=' or is the next word
// (--into=DIR, --into DIR), options and paths mix in any order, "--" ends
// the options and "-" is a path. Long names are taken whole, never
// abbreviated, so that a new option never changes what an old command line
// means.
//
// Exit status: 0 when every conversion succeeded (and for --help and
// --version), 1 when any failed or a PATH does not exist (with --from, takes
// no file, or an archive of the client cannot be read), 2 for a mistaken
// command line, or a DIR, a FILE, a -R PATH or a --from DATA refused before
// anything was written.
// Interrupted, it dies of the signal (130 for Ctrl+C, 143 for SIGTERM, as a
// shell reports them).
#include "batch/batch.h"
#include "batch/console.h"
#include "common/standard_streams.h"

#include <m2lk/m2lk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// As in m2lk: the runtime expands wildcards, which the Windows command
// interpreter leaves to the program.
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {

// The largest -j; its texts in the table below say it in words.
constexpr unsigned kMaxJobs = 256;

// What the command line asks for, filled in by the options as they are met.
struct commandLine {
  m2lk::batch::options o;
  std::vector<std::string> paths;
  enum { run, help, version } answer = run; // --help and --version answer at once
};

// One option of the table below. An option has a short name, a long name or
// both; one with a value names it (`value`) and says what it must be
// (`takes`, for the message when it is missing or refused). `help` is its
// text in --help: lines separated by '\n', indented there under the first.
// `apply` records it, given its value ("" for an option without one), and
// returns false when it refuses the value.
struct optionEntry {
  char shortName;       // '\0' for none
  const char* longName; // without its "--"; nullptr for none
  const char* value;    // nullptr for an option without a value
  const char* takes;    // what the value must be
  const char* help;
  bool (*apply)(commandLine& c, const std::string& value);
};

bool parseJobs(const std::string& text, unsigned& jobs) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < 1 || n > kMaxJobs) return false;
  jobs = static_cast<unsigned>(n);
  return true;
}

// The options, in the order --help lists them and the synopsis shows them.
// This table is the one list of them: --help is made from it, and a test
// holds the OPTIONS of man/m2lk-batch.1 and the list in docs/batch.md, which
// tell each in full, to exactly its options and value names.
const optionEntry kOptions[] = {
    {'u', "update", nullptr, nullptr,
     "convert a model or a skin only when its output is missing\n"
     "or older than it (by modification time, as cp -u)",
     [](commandLine& c, const std::string&) { return c.o.update = true; }},
    {'n', "dry-run", nullptr, nullptr,
     "print each file that would be written, INPUT -> OUTPUT,\n"
     "and each removal, deleting PATH, in the same order every\n"
     "time, and write nothing; with --json, its lines instead",
     [](commandLine& c, const std::string&) { return c.o.dryRun = true; }},
    {'v', "verbose", nullptr, nullptr,
     "print INPUT -> OUTPUT for each file written, a line for\n"
     "each model passed over in the lk layout, and a summary at\n"
     "the end; with --json, the INPUT -> OUTPUT lines are left out",
     [](commandLine& c, const std::string&) { return c.o.verbose = true; }},
    {'\0', "json", nullptr, nullptr,
     "print one JSON object a line for each file handled: input,\n"
     "output, kind (model, skin, file, folder, path; with --mpq\n"
     "entry, archive), status\n"
     "(converted, copied, up-to-date, passed-over, failed,\n"
     "deleted; with --mpq carried-over, replaced, not-written,\n"
     "written; with -n would-convert, would-copy, would-delete,\n"
     "would-carry-over, would-replace, would-write; with --from\n"
     "incomplete, a model's, with missing: what it names that\n"
     "the archives lack),\n"
     "model (a skin's), reason, bytes; bytes of a name that are\n"
     "not UTF-8 are written as \\udc80 to \\udcff (U+DC00 plus the\n"
     "byte)",
     [](commandLine& c, const std::string&) { return c.o.json = true; }},
    {'\0', "into", "DIR", "a folder",
     "build under DIR the tree to pack, under the inputs' own\n"
     "names: a folder PATH's files at their place below it (cata\n"
     "models and their skins converted, every other file copied,\n"
     "nothing of a refused model), a file PATH's model with its\n"
     "skins and .anim files at DIR's top",
     [](commandLine& c, const std::string& dir) {
       c.o.into = dir;
       return !dir.empty();
     }},
    {'\0', "mpq", "FILE", "a file",
     "write the tree that --into would build as one MPQ archive\n"
     "at FILE instead (a patch for the lk client's Data folder,\n"
     "patch-Z.MPQ; format version 1, files not compressed but\n"
     "with --compress), all or nothing, replacing FILE only when\n"
     "whole, and keeping the entries of an older FILE that the\n"
     "run does not write; with -u, FILE is left as it is when no\n"
     "input is newer and it holds every file (each model as an lk\n"
     "model, in the form asked for); a file whose name it cannot\n"
     "hold fails alone; with -n, the names it would hold; FILE\n"
     "inside a PATH stays out of the walk, and one that is an\n"
     "input by another name (a hard link or a symlink) is refused",
     [](commandLine& c, const std::string& file) {
       c.o.mpq = file;
       return !file.empty();
     }},
    {'\0', "from", "DATA", "a folder",
     "read the inputs out of a game client's archives instead:\n"
     "DATA is its Data folder (or the folder that holds it), read\n"
     "as the client reads it (its archives in the client's order,\n"
     "each file's latest copy with its patches applied, a deleted\n"
     "one gone); each PATH is then a game path (a folder, a file\n"
     "or a pattern with * and ?, in any case, / or \\ between\n"
     "names) and its files go under their game names; a model\n"
     "brings its skins, .anim files and textures from the\n"
     "archives, and what it names that they lack is reported",
     [](commandLine& c, const std::string& data) {
       c.o.from = data;
       return !data.empty();
     }},
    {'\0', "locale", "LOC", "a locale (enUS, deDE, ...)",
     "with --from: read the archives of the locale LOC (needed\n"
     "where DATA holds the archives of several)",
     [](commandLine& c, const std::string& loc) {
       c.o.locale = loc;
       return !loc.empty();
     }},
    {'\0', "compress", nullptr, nullptr,
     "with --mpq: compress each file the run writes into FILE,\n"
     "and its (listfile), with zlib, sector by sector, as the lk\n"
     "client reads it (a file or sector that does not shrink is\n"
     "stored as it is); entries carried over keep their form",
     [](commandLine& c, const std::string&) { return c.o.compress = true; }},
    {'R', "relative", nullptr, nullptr,
     "with --into or --mpq: each PATH keeps its path as given\n"
     "below DIR (a /./ in it marks where the kept part starts;\n"
     "a leading / or .. is never kept; any other .. takes away\n"
     "the name before it, and one with none there is refused)",
     [](commandLine& c, const std::string&) { return c.o.relative = true; }},
    {'\0', "delete", nullptr, nullptr,
     "with --into: remove the files below the places in DIR that\n"
     "folder PATHs map to which no input of the run maps to, and\n"
     "the folders this leaves empty (with --mpq: the entries of\n"
     "FILE below those places); -n lists them; nothing after a\n"
     "file or folder could not be read or written; refused into\n"
     "a DIR that holds a folder PATH or lies inside one",
     [](commandLine& c, const std::string&) { return c.o.deleteOthers = true; }},
    {'\0', "exclude", "PATTERN", "a pattern",
     "leave out each file or folder whose name matches the glob\n"
     "PATTERN (*, ?, [...]), or whose path below its PATH does\n"
     "when PATTERN holds a /; --delete never removes it;\n"
     "repeatable",
     [](commandLine& c, const std::string& pattern) {
       c.o.excludes.push_back(pattern);
       return !pattern.empty();
     }},
    {'\0', "converted-only", nullptr, nullptr,
     "with --into or --mpq: write only the conversions, no copies\n"
     "of the other files",
     [](commandLine& c, const std::string&) { return c.o.convertedOnly = true; }},
    {'j', nullptr, "N", "a number of conversions from 1 to 256",
     "convert N models at once, from 1 to 256 (default: the\n"
     "number of hardware threads; -j 1 is sequential)",
     [](commandLine& c, const std::string& n) { return parseJobs(n, c.o.jobs); }},
    {'h', "help", nullptr, nullptr, "show this help and exit",
     [](commandLine& c, const std::string&) {
       c.answer = commandLine::help;
       return true;
     }},
    {'\0', "version", nullptr, nullptr, "show the version and exit",
     [](commandLine& c, const std::string&) {
       c.answer = commandLine::version;
       return true;
     }},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// Options that take another, or that do not go together with it, by their
// long names.
struct optionRule {
  const char* first;
  const char* second;
  bool needs;                // true: `first` takes `second`; false: they do not go together
  const char* or_ = nullptr; // with `needs`: `first` takes `second` or this one
};
const optionRule kRules[] = {
    {"relative", "into", true, "mpq"}, {"converted-only", "into", true, "mpq"},
    {"delete", "into", true, "mpq"},   {"into", "mpq", false},
    {"compress", "mpq", true},         {"from", "into", true, "mpq"},
    {"locale", "from", true},          {"from", "delete", false},
    {"from", "relative", false},
};

// The option of this long name, or kOptionCount.
std::size_t findLong(const std::string& name) {
  std::size_t i = 0;
  while (i < kOptionCount && !(kOptions[i].longName && name == kOptions[i].longName)) ++i;
  return i;
}

// The option of this short name, or kOptionCount.
std::size_t findShort(char name) {
  std::size_t i = 0;
  while (i < kOptionCount && !(kOptions[i].shortName && kOptions[i].shortName == name)) ++i;
  return i;
}

// "--delete takes --into", "--a and --b do not go together".
std::string ruleText(const optionRule& rule) {
  std::string first = std::string("--") + rule.first, second = std::string("--") + rule.second;
  if (rule.or_) second += std::string(" or --") + rule.or_;
  return rule.needs ? first + " takes " + second : first + " and " + second + " do not go together";
}

std::string synopsis() { return "usage: m2lk-batch [OPTION]... [--] PATH...\n"; }

std::string helpText() {
  std::string h = synopsis();
  h += "Converts each PATH that is a model file, and every *.m2 model in each PATH\n"
       "that is a folder and in its subfolders, with its companion skins, from the\n"
       "cata to the lk layout. Each output is written beside its input, its name\n"
       "followed by _lk. A model already in the lk layout is left as it is, with\n"
       "its skins.\n";
  const std::size_t column = 19;
  for (const optionEntry& option : kOptions) {
    std::string name = "  ";
    name += option.shortName ? std::string("-") + option.shortName + (option.longName ? ", " : "")
                             : std::string("    ");
    if (option.longName) name += std::string("--") + option.longName;
    if (option.value) name += std::string(" ") + option.value;
    // At least three spaces between an option and its text, or a line of its own.
    if (name.size() + 3 > column)
      name += "\n", name.append(column, ' ');
    else
      name.append(column - name.size(), ' ');
    h += name;
    for (const char* at = option.help; *at; ++at) {
      h += *at;
      if (*at == '\n') h.append(column, ' ');
    }
    h += '\n';
  }
  // Options that take the same other one are said in one sentence.
  for (std::size_t i = 0; i < std::size(kRules);) {
    std::size_t end = i + 1;
    auto same = [](const char* a, const char* b) {
      return a == b || (a && b && !std::strcmp(a, b));
    };
    while (end < std::size(kRules) && kRules[end].needs && kRules[i].needs &&
           same(kRules[end].second, kRules[i].second) && same(kRules[end].or_, kRules[i].or_))
      ++end;
    if (end == i + 1) {
      h += ruleText(kRules[i]) + ".\n";
    } else {
      for (std::size_t k = i; k < end; ++k)
        h += std::string(k == i ? "" : k + 1 == end ? " and " : ", ") + "--" + kRules[k].first;
      h += std::string(" take --") + kRules[i].second +
           (kRules[i].or_ ? std::string(" or --") + kRules[i].or_ : std::string()) + ".\n";
    }
    i = end;
  }
  h += "An argument after -- is a PATH, even one that begins with -.\n";
  h += "Temporary files of m2lk's (NAME.m2lk-XXXXXXXX.tmp, where NAME is an output's\n"
       "name there: ending in .m2_lk or .skin_lk beside the inputs, any other under\n"
       "DIR, and FILE's own name with --mpq) last written more than 10 minutes ago\n"
       "are removed where the run walks and beside FILE, each reported; nothing\n"
       "else is.\n"
       "Exit status: 0 done, 1 something failed (standard output not written\n"
       "included; with --from, an archive that cannot be read), 2 a mistaken\n"
       "command line, a refused DIR, FILE, -R PATH or --from DATA, 130, 143 or\n"
       "131 interrupted (SIGINT, SIGTERM, SIGQUIT), 141 the reader of the output\n"
       "went away.\n";
  return h;
}

// A mistaken command line, as coreutils reports one: what is wrong, the
// synopsis and where to read more, on standard error.
int usageError(const std::string& what) {
  std::string text = what.empty() ? std::string() : "m2lk-batch: " + what + "\n";
  text += synopsis();
  text += "Try 'm2lk-batch --help' for more information.\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

// Reads the command line into `c`; returns "" or what is wrong with it.
std::string parse(int argc, char** argv, commandLine& c) {
  std::vector<bool> given(kOptionCount, false);
  bool options = true;
  auto use = [&](std::size_t i, const std::string& spelled, const std::string& value) {
    given[i] = true;
    if (kOptions[i].apply(c, value)) return std::string();
    return spelled + " takes " + kOptions[i].takes;
  };
  for (int i = 1; i < argc && c.answer == commandLine::run; ++i) {
    std::string a = argv[i];
    std::string wrong;
    if (!options || a.size() < 2 || a[0] != '-') {
      c.paths.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a[1] == '-') {
      std::size_t equals = a.find('=');
      std::string name = a.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      std::size_t k = findLong(name);
      if (k == kOptionCount) return "unknown option " + a.substr(0, equals);
      std::string spelled = "--" + name;
      if (!kOptions[k].value) {
        if (equals != std::string::npos) return spelled + " takes no value";
        wrong = use(k, spelled, "");
      } else if (equals != std::string::npos) {
        wrong = use(k, spelled, a.substr(equals + 1));
      } else if (i + 1 < argc) {
        wrong = use(k, spelled, argv[++i]);
      } else {
        return spelled + " takes " + kOptions[k].takes;
      }
    } else {
      // A bundle of short options; one that takes a value ends it.
      for (std::size_t at = 1; at < a.size() && wrong.empty(); ++at) {
        std::size_t k = findShort(a[at]);
        std::string spelled = std::string("-") + a[at];
        if (k == kOptionCount) return "unknown option " + spelled;
        if (!kOptions[k].value) {
          wrong = use(k, spelled, "");
          if (c.answer != commandLine::run) break;
          continue;
        }
        if (at + 1 < a.size())
          wrong = use(k, spelled, a.substr(at + 1));
        else if (i + 1 < argc)
          wrong = use(k, spelled, argv[++i]);
        else
          return spelled + " takes " + kOptions[k].takes;
        break;
      }
    }
    if (!wrong.empty()) return wrong;
  }
  if (c.answer != commandLine::run) return "";
  for (const optionRule& rule : kRules) {
    std::size_t first = findLong(rule.first), second = findLong(rule.second);
    bool other = given[second] || (rule.or_ && given[findLong(rule.or_)]);
    if (given[first] && other != rule.needs) return ruleText(rule);
  }
  return "";
}

int run(int argc, char** argv) {
  commandLine c;
  c.o.jobs = std::thread::hardware_concurrency();
  if (c.o.jobs == 0) c.o.jobs = 1;
  if (c.o.jobs > kMaxJobs) c.o.jobs = kMaxJobs;
  std::string wrong = parse(argc, argv, c);
  if (!wrong.empty()) return usageError(wrong);
  if (c.answer == commandLine::help) {
    return m2lk::answerOnStandardOutput("m2lk-batch", helpText().c_str());
  }
  if (c.answer == commandLine::version) {
    return m2lk::answerOnStandardOutput("m2lk-batch", "m2lk-batch " M2LK_VERSION "\n");
  }
  if (c.paths.empty()) return usageError("no PATH to convert");
  m2lk::batch::progress p;
  p.terminal = m2lk::batch::isTerminal(stderr);
  p.summary = p.terminal || c.o.verbose;
  p.dryRun = c.o.dryRun;
  p.update = c.o.update;
  return m2lk::batch::runBatch(c.paths, c.o, p);
}

} // namespace

int main(int argc, char** argv) {
  m2lk::openClosedStandardStreams();
  m2lk::removeTemporaryFilesOnInterrupt();
  int status = run(argc, argv);
  m2lk::batch::holdWindowIfItsOwn();
  return status;
}

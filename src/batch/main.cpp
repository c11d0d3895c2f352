// m2lk-batch [-u] [-n] [-v] [--json] [--into DIR] [-j N] [--] PATH...:
// converts every model under each PATH, with its companion skins, to the lk
// layout, several at a time.
//
// Exit status: 0 when every conversion succeeded, 1 when any failed or a
// PATH does not exist, 2 for a mistaken command line or a DIR refused
// before anything was written. Interrupted, it dies of the signal (130 for
// Ctrl+C, 143 for SIGTERM, as a shell reports them).
#include "batch/batch.h"
#include "batch/console.h"

#include <m2lk/m2lk.h>

#include <cstdio>
#include <cstdlib>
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

constexpr unsigned kMaxJobs = 256;

const char kUsage[] =
    "usage: m2lk-batch [-u] [-n] [-v] [--json] [--into DIR] [-j N] [--] PATH...\n"
    "Converts each PATH that is a model file, and every *.m2 model in each PATH that is a\n"
    "folder and in its subfolders, with its companion skins, from the cata to the lk layout.\n"
    "Each output is written beside its input, its name followed by _lk. A model already in\n"
    "the lk layout is left as it is, with its skins.\n"
    "  -u, --update   convert a model or a skin only when its output is missing or older\n"
    "                 than it (by modification time, as cp -u)\n"
    "  --into DIR     write the outputs under DIR, under their inputs' own names: a folder\n"
    "                 PATH's files at their place below it, a file PATH's at DIR's top\n"
    "  -n, --dry-run  print each conversion that would be done, INPUT -> OUTPUT, and write\n"
    "                 nothing\n"
    "  -v, --verbose  print INPUT -> OUTPUT for each file written, models in the lk layout\n"
    "                 passed over, and a summary at the end\n"
    "  --json         print one JSON object a line for each file handled: input, output,\n"
    "                 kind (model, skin), status (converted, up-to-date, passed-over,\n"
    "                 failed), reason, bytes; bytes of a name that are not UTF-8 are\n"
    "                 written as \\udc80 to \\udcff (U+DC00 plus the byte)\n"
    "  -j N           convert N models at once (default: the number of hardware threads)\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "Temporary files of m2lk's (NAME_lk.tmpXXXXXXXX; under DIR, NAME.tmpXXXXXXXX where\n"
    "NAME ends in .m2 or .skin) last written more than 10 minutes ago are removed where\n"
    "the run walks, each reported.\n"
    "Exit status: 0 done, 1 something failed, 2 a mistaken command line or a refused DIR.\n";

int usageError(const std::string& what) {
  if (!what.empty()) std::fprintf(stderr, "m2lk-batch: %s\n", what.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool parseJobs(const std::string& text, unsigned& jobs) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
  if (n < 1 || n > kMaxJobs) return false;
  jobs = static_cast<unsigned>(n);
  return true;
}

int run(int argc, char** argv) {
  m2lk::batch::options o;
  o.jobs = std::thread::hardware_concurrency();
  if (o.jobs == 0) o.jobs = 1;
  if (o.jobs > kMaxJobs) o.jobs = kMaxJobs;
  std::vector<std::string> paths;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      paths.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("m2lk-batch " M2LK_VERSION);
      return 0;
    } else if (a == "-u" || a == "--update") {
      o.update = true;
    } else if (a == "-n" || a == "--dry-run") {
      o.dryRun = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--into" || a.rfind("--into=", 0) == 0) {
      std::string value = a.size() > 6 ? a.substr(7) : (i + 1 < argc ? argv[++i] : "");
      if (value.empty()) return usageError("--into takes a folder");
      o.into = value;
    } else if (a == "-j" || a.rfind("-j", 0) == 0) {
      std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
      if (!parseJobs(value, o.jobs))
        return usageError("-j takes a number of conversions from 1 to " + std::to_string(kMaxJobs));
    } else {
      return usageError("unknown option " + a);
    }
  }
  if (paths.empty()) return usageError("");
  if (o.dryRun && o.json) return usageError("--dry-run and --json do not go together");
  m2lk::batch::progress p;
  p.terminal = m2lk::batch::isTerminal(stderr);
  p.summary = p.terminal || o.verbose;
  p.dryRun = o.dryRun;
  p.update = o.update;
  return m2lk::batch::runBatch(paths, o, p);
}

} // namespace

int main(int argc, char** argv) {
  m2lk::openClosedStandardStreams();
  m2lk::removeTemporaryFilesOnInterrupt();
  int status = run(argc, argv);
  m2lk::batch::holdWindowIfItsOwn();
  return status;
}

// m2lk-archive-tool: the library's archive writer on the command line, for
// tests (the npm package's compare their archives with its) and for trying
// the writer by hand.
//
//   m2lk-archive-tool [-j N] [-n] [-z] [-o OLDER] ARCHIVE [SOURCE NAME PATH]...
//
// SOURCE is copy, model or skin (entrySource); NAME the file's name in the
// archive. -z compresses (archiveOptions' compress); -o carries over the
// entries of the archive OLDER (readArchive's, after the entries given, as
// m2lk-batch does), or says why they cannot be, "m2lk-archive-tool: OLDER:
// reason", and writes nothing. Writes ARCHIVE with writeArchive (-n: only
// planArchive), prints
// "m2lk-archive-tool: PATH: reason" for each entry refused and for the
// archive when it is not written, and with -n a line "OFFSET BYTES NAME" for
// each entry accepted. Exit status: 0 written (or, with -n, every entry
// accepted), 1 not, 2 a mistaken command line.
#include <m2lk/m2lk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
int usage() {
  std::fprintf(stderr, "usage: m2lk-archive-tool [-j N] [-n] [-z] [-o OLDER] ARCHIVE "
                       "[copy|model|skin NAME PATH]...\n");
  return 2;
}
} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  unsigned threads = 1;
  bool planOnly = false, compress = false;
  std::string older;
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-n")
      planOnly = true;
    else if (args[i] == "-z")
      compress = true;
    else if (args[i] == "-o" && i + 1 < args.size())
      older = args[++i];
    else if (args[i] == "-j" && i + 1 < args.size())
      threads = static_cast<unsigned>(std::stoul(args[++i]));
    else
      return usage();
  }
  if (i >= args.size() || (args.size() - i - 1) % 3 != 0) return usage();
  std::string archive = args[i++];
  std::vector<m2lk::archiveEntry> entries;
  for (; i < args.size(); i += 3) {
    m2lk::entrySource source;
    if (args[i] == "copy")
      source = m2lk::entrySource::copy;
    else if (args[i] == "model")
      source = m2lk::entrySource::model;
    else if (args[i] == "skin")
      source = m2lk::entrySource::skin;
    else
      return usage();
    entries.push_back({args[i + 1], source, args[i + 2], {}});
  }
  if (!older.empty()) {
    m2lk::archiveContents contents = m2lk::readArchive(older);
    if (!contents.reason.empty()) {
      std::fprintf(stderr, "m2lk-archive-tool: %s: %s\n", older.c_str(), contents.reason.c_str());
      return 1;
    }
    for (m2lk::archiveEntry& e : contents.entries) entries.push_back(std::move(e));
  }
  m2lk::removeTemporaryFilesOnInterrupt();
  m2lk::archiveOptions options{threads, compress};
  m2lk::archiveResult r = planOnly ? m2lk::planArchive(entries, options)
                                   : m2lk::writeArchive(archive, entries, options);
  bool good = r.written || (planOnly && r.reason.empty());
  for (const m2lk::entryResult& e : r.entries) {
    if (e.status == m2lk::entryStatus::refused) {
      std::fprintf(stderr, "m2lk-archive-tool: %s: %s\n", e.path.c_str(), e.reason.c_str());
      good = false;
    } else if (planOnly) {
      std::printf("%llu %llu %s\n", static_cast<unsigned long long>(e.offset),
                  static_cast<unsigned long long>(e.bytes), e.name.c_str());
    }
  }
  if (!r.written && !r.reason.empty())
    std::fprintf(stderr, "m2lk-archive-tool: %s: %s\n", archive.c_str(), r.reason.c_str());
  return good ? 0 : 1;
}

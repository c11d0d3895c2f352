// A reader of MPQ archives that is not m2lk's: Debian's StormLib, driven
// from the command line for the archive tests. Test-only; m2lk itself never
// links StormLib.
//
//   storm-oracle list ARCHIVE          the names StormLib finds, one a line
//   storm-oracle extract ARCHIVE DIR   every file it finds written below DIR
//                                      ('\' as '/'), and a line "FLAGS SIZE NAME"
//                                      for each (flags in hexadecimal)
//   storm-oracle compare ARCHIVE DIR   every file it finds compared with the file
//                                      of its name below DIR: a line "same NAME"
//                                      or "differs NAME" for each
//   storm-oracle entries ARCHIVE DIR   every entry it finds, in each locale, written
//                                      below DIR/LOCALE (four hexadecimal digits),
//                                      and a line "FLAGS LOCALE SIZE VERIFY NAME"
//                                      for each: VERIFY is what StormLib's check of
//                                      its sector CRCs returns (hexadecimal; 0 when
//                                      it has none, 4 when they hold)
//   storm-oracle find ARCHIVE DIR LOCALE:NAME...
//                                      each NAME looked up by name alone (as the
//                                      client does, not from the (listfile)) in
//                                      LOCALE (hexadecimal), written below
//                                      DIR/LOCALE, and a line "FLAGS LOCALE SIZE
//                                      NAME" with the locale of the entry found
//   storm-oracle make ARCHIVE SECTOR FLAGS:LOCALE:NAME:FILE...
//                                      makes ARCHIVE (format 1, sectors of SECTOR
//                                      bytes) with StormLib's own writer: FILE's
//                                      bytes as NAME in LOCALE with the block FLAGS
//                                      (both hexadecimal; compressed with zlib)
//   storm-oracle hashes ARCHIVE NAME...
//                                      makes ARCHIVE with StormLib's own writer,
//                                      each NAME an encrypted file, then prints
//                                      its hash table size and, for each NAME,
//                                      "NAMEA NAMEB INDEX KEY" as StormLib
//                                      computed them (hexadecimal)
#include <StormLib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "storm-oracle: %s: error %u\n", what.c_str(),
               static_cast<unsigned>(GetLastError()));
  return 1;
}

template <class F> int eachFile(HANDLE mpq, F f) {
  SFILE_FIND_DATA found;
  HANDLE find = SFileFindFirstFile(mpq, "*", &found, nullptr);
  if (!find) return GetLastError() == ERROR_NO_MORE_FILES ? 0 : fail("find");
  int status = 0;
  do {
    status |= f(found);
  } while (SFileFindNextFile(find, &found));
  SFileFindClose(find);
  return status;
}

int list(const char* archive) {
  HANDLE mpq;
  if (!SFileOpenArchive(archive, 0, MPQ_OPEN_READ_ONLY, &mpq)) return fail("open");
  int status = eachFile(mpq, [](const SFILE_FIND_DATA& f) {
    std::printf("%s\n", f.cFileName);
    return 0;
  });
  SFileCloseArchive(mpq);
  return status;
}

std::filesystem::path below(const std::filesystem::path& dir, std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Reads a file of the archive whole (in the locale set), or fails.
int readWhole(HANDLE mpq, const char* name, std::vector<char>& bytes) {
  HANDLE file;
  if (!SFileOpenFileEx(mpq, name, SFILE_OPEN_FROM_MPQ, &file))
    return fail(std::string("open ") + name);
  DWORD high = 0;
  DWORD size = SFileGetFileSize(file, &high);
  bytes.assign(size, 0);
  DWORD got = 0;
  bool read = size == 0 || SFileReadFile(file, bytes.data(), size, &got, nullptr);
  SFileCloseFile(file);
  return read && got == size ? 0 : fail(std::string("read ") + name);
}

// Extracts each file into DIR, or compares it with the file there.
int extract(const char* archive, const std::filesystem::path& dir, bool compare) {
  HANDLE mpq;
  if (!SFileOpenArchive(archive, 0, MPQ_OPEN_READ_ONLY, &mpq)) return fail("open");
  int status = eachFile(mpq, [&](const SFILE_FIND_DATA& f) {
    std::vector<char> bytes;
    if (int failed = readWhole(mpq, f.cFileName, bytes); failed != 0) return failed;
    DWORD size = static_cast<DWORD>(bytes.size());
    std::filesystem::path out = below(dir, f.cFileName);
    if (compare) {
      std::ifstream in(out, std::ios::binary);
      std::vector<char> there((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      std::printf("%s %s\n", in && there == bytes ? "same" : "differs", f.cFileName);
      return 0;
    }
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    std::printf("%08x %u %s\n", static_cast<unsigned>(f.dwFileFlags), static_cast<unsigned>(size),
                f.cFileName);
    return 0;
  });
  SFileCloseArchive(mpq);
  return status;
}

// Every entry in its own locale: written below DIR/LOCALE, and checked.
int entries(const char* archive, const std::filesystem::path& dir) {
  HANDLE mpq;
  if (!SFileOpenArchive(archive, 0, MPQ_OPEN_READ_ONLY, &mpq)) return fail("open");
  int status = eachFile(mpq, [&](const SFILE_FIND_DATA& f) {
    SFileSetLocale(f.lcLocale);
    std::vector<char> bytes;
    if (int failed = readWhole(mpq, f.cFileName, bytes); failed != 0) return failed;
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD verified = SFileVerifyFile(mpq, f.cFileName, SFILE_VERIFY_SECTOR_CRC);
    char locale[8];
    std::snprintf(locale, sizeof locale, "%04x", static_cast<unsigned>(f.lcLocale));
    std::filesystem::path out = below(dir / locale, f.cFileName);
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    std::printf("%08x %s %u %x %s\n", static_cast<unsigned>(f.dwFileFlags), locale,
                static_cast<unsigned>(size), static_cast<unsigned>(verified), f.cFileName);
    return 0;
  });
  SFileSetLocale(0);
  SFileCloseArchive(mpq);
  return status;
}

template <class T> T info(HANDLE h, SFileInfoClass what) {
  T value{};
  DWORD needed = 0;
  SFileGetFileInfo(h, what, &value, sizeof value, &needed);
  return value;
}

// Each name looked up in its locale, as the client looks a file up.
int find(const char* archive, const std::filesystem::path& dir, int count, char** names) {
  HANDLE mpq;
  if (!SFileOpenArchive(archive, 0, MPQ_OPEN_READ_ONLY, &mpq)) return fail("open");
  int status = 0;
  for (int i = 0; i < count; ++i) {
    std::string given = names[i];
    std::size_t colon = given.find(':');
    if (colon == std::string::npos) return fail("entry " + given);
    char locale[8];
    std::snprintf(locale, sizeof locale, "%04x",
                  static_cast<unsigned>(std::stoul(given.substr(0, colon), nullptr, 16)));
    std::string name = given.substr(colon + 1);
    SFileSetLocale(std::stoul(locale, nullptr, 16));
    std::vector<char> bytes;
    if (int failed = readWhole(mpq, name.c_str(), bytes); failed != 0) {
      status |= failed;
      continue;
    }
    HANDLE file;
    SFileOpenFileEx(mpq, name.c_str(), SFILE_OPEN_FROM_MPQ, &file);
    LCID found = info<LCID>(file, SFileInfoLocale);
    DWORD flags = info<DWORD>(file, SFileInfoFlags);
    SFileCloseFile(file);
    std::filesystem::path out = below(dir / locale, name);
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("%08x %04x %u %s\n", static_cast<unsigned>(flags), static_cast<unsigned>(found),
                static_cast<unsigned>(bytes.size()), name.c_str());
  }
  SFileSetLocale(0);
  SFileCloseArchive(mpq);
  return status;
}

int make(const char* archive, DWORD sectorSize, int count, char** entries) {
  std::filesystem::remove(archive);
  SFILE_CREATE_MPQ create{};
  create.cbSize = sizeof create;
  create.dwMpqVersion = MPQ_FORMAT_VERSION_1;
  create.dwFileFlags1 = MPQ_FILE_DEFAULT_INTERNAL;
  create.dwFileFlags2 = MPQ_FILE_DEFAULT_INTERNAL;
  create.dwAttrFlags = MPQ_ATTRIBUTE_CRC32;
  create.dwSectorSize = sectorSize;
  create.dwMaxFileCount = 64;
  HANDLE mpq;
  if (!SFileCreateArchive2(archive, &create, &mpq)) return fail("create");
  for (int i = 0; i < count; ++i) {
    std::string entry = entries[i];
    std::size_t a = entry.find(':'), b = entry.find(':', a + 1), c = entry.find(':', b + 1);
    if (c == std::string::npos) return fail("entry " + entry);
    DWORD flags = std::stoul(entry.substr(0, a), nullptr, 16);
    LCID locale = std::stoul(entry.substr(a + 1, b - a - 1), nullptr, 16);
    std::string name = entry.substr(b + 1, c - b - 1);
    std::ifstream in(entry.substr(c + 1), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HANDLE file;
    if (!SFileCreateFile(mpq, name.c_str(), 0, static_cast<DWORD>(bytes.size()), locale, flags,
                         &file) ||
        (!bytes.empty() && !SFileWriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                           MPQ_COMPRESSION_ZLIB)) ||
        !SFileFinishFile(file))
      return fail("add " + name);
  }
  if (!SFileCloseArchive(mpq)) return fail("close");
  return 0;
}

int hashes(const char* archive, int count, char** names) {
  std::filesystem::remove(archive);
  HANDLE mpq;
  if (!SFileCreateArchive(archive, MPQ_CREATE_ARCHIVE_V1, 1024, &mpq)) return fail("create");
  for (int i = 0; i < count; ++i) {
    HANDLE file;
    if (!SFileCreateFile(mpq, names[i], 0, 4, 0, MPQ_FILE_ENCRYPTED, &file) ||
        !SFileWriteFile(file, "data", 4, 0) || !SFileFinishFile(file))
      return fail(std::string("add ") + names[i]);
  }
  SFileCloseArchive(mpq);
  if (!SFileOpenArchive(archive, 0, MPQ_OPEN_READ_ONLY, &mpq)) return fail("open");
  std::printf("%x\n", static_cast<unsigned>(info<DWORD>(mpq, SFileMpqHashTableSize)));
  for (int i = 0; i < count; ++i) {
    HANDLE file;
    if (!SFileOpenFileEx(mpq, names[i], SFILE_OPEN_FROM_MPQ, &file))
      return fail(std::string("open ") + names[i]);
    std::printf("%08x %08x %x %08x\n", static_cast<unsigned>(info<DWORD>(file, SFileInfoNameHash1)),
                static_cast<unsigned>(info<DWORD>(file, SFileInfoNameHash2)),
                static_cast<unsigned>(info<DWORD>(file, SFileInfoHashIndex)),
                static_cast<unsigned>(info<DWORD>(file, SFileInfoEncryptionKeyRaw)));
    SFileCloseFile(file);
  }
  SFileCloseArchive(mpq);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string action = argc > 1 ? argv[1] : "";
  if (action == "list" && argc == 3) return list(argv[2]);
  if (action == "extract" && argc == 4) return extract(argv[2], argv[3], false);
  if (action == "compare" && argc == 4) return extract(argv[2], argv[3], true);
  if (action == "hashes" && argc >= 3) return hashes(argv[2], argc - 3, argv + 3);
  if (action == "entries" && argc == 4) return entries(argv[2], argv[3]);
  if (action == "find" && argc >= 4) return find(argv[2], argv[3], argc - 4, argv + 4);
  if (action == "make" && argc >= 4)
    return make(argv[2], static_cast<DWORD>(std::stoul(argv[3])), argc - 4, argv + 4);
  std::fprintf(stderr,
               "usage: storm-oracle list ARCHIVE | extract ARCHIVE DIR | compare ARCHIVE DIR | "
               "entries ARCHIVE DIR | find ARCHIVE DIR LOCALE:NAME... | make ARCHIVE SECTOR "
               "FLAGS:LOCALE:NAME:FILE... | "
               "hashes ARCHIVE NAME...\n");
  return 2;
}

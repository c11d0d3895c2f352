// The library's client reader on files: a Data folder listed, its archives
// opened once and read at their offsets (readAt) for as long as the client
// is held.
#include "library_client.h"

#include "common/file_io.h"

#include <memory>
#include <mutex>
#include <utility>

namespace m2lk {

namespace {
// The archives of a chain, open; closed with the client's state. Reads
// from several threads at once: pread takes its offset with it, but the
// Windows layer seeks, then reads, so there one file takes one read at a
// time.
struct openFiles {
  std::vector<inputFile> files;
  std::unique_ptr<std::mutex[]> turns;
  openFiles() = default;
  openFiles(const openFiles&) = delete;
  openFiles& operator=(const openFiles&) = delete;
  ~openFiles() {
    for (inputFile& f : files) closeInput(f);
  }
};

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

bool isFolder(const std::string& path) {
  std::vector<std::string> names;
  return listNames(path, names);
}

// Opens `chain`, whose files are the paths given, through the file layer.
gameClient openPaths(mpq::clientChain chain) {
  auto open = std::make_shared<openFiles>();
  std::vector<std::uint64_t> sizes;
  for (const std::string& path : chain.files) {
    inputFile f;
    std::string reason;
    openResult r = openInput(path, f, reason);
    if (r != openResult::opened) {
      gameClient refused;
      refused.path = path;
      refused.reason = r == openResult::missing && reason.empty() ? "cannot open: no such file"
                                                                  : "cannot open: " + reason;
      return refused;
    }
    open->files.push_back(f);
    sizes.push_back(f.size);
  }
  open->turns = std::make_unique<std::mutex[]>(open->files.size());
  openFiles* files = open.get();
  return openChainWith(
      std::move(chain), std::move(sizes),
      [files](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
        std::string reason;
#ifdef _WIN32
        std::lock_guard<std::mutex> turn(files->turns[file]);
#endif
        if (!readAt(files->files[file], at, into.data(), into.size(), reason))
          return "cannot read: " + reason;
        return std::string();
      },
      std::move(open));
}

// The Data folder of the client at `folder`, whose names `names` lists:
// the first folder in it named Data, in any case, that can be listed, else
// `folder` itself. `names` is made the names that the Data folder lists.
std::string dataFolder(const std::string& folder, std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.size() != 4 || (name[0] | 0x20) != 'd' || (name[1] | 0x20) != 'a' ||
        (name[2] | 0x20) != 't' || (name[3] | 0x20) != 'a')
      continue;
    std::string data = joined(folder, name);
    std::vector<std::string> inner;
    if (!listNames(data, inner)) continue;
    names = std::move(inner); // `name` is not used again
    return data;
  }
  return folder;
}

// The files of the Data folder `data` whose names are listed, and those of
// the folders in it (the locales'), by their paths below it.
std::vector<std::string> filesBelow(const std::string& data,
                                    const std::vector<std::string>& names) {
  std::vector<std::string> files;
  for (const std::string& name : names) {
    std::string path = joined(data, name);
    std::vector<std::string> inner;
    if (!listNames(path, inner)) {
      files.push_back(name);
      continue;
    }
    for (const std::string& n : inner)
      if (!isFolder(joined(path, n))) files.push_back(name + "/" + n);
  }
  return files;
}
} // namespace

gameClient openClient(const std::string& folder, std::string_view locale) {
  gameClient client;
  std::vector<std::string> names;
  if (!listNames(folder, names)) {
    client.path = folder;
    client.reason = pathExists(folder) ? "cannot list it as a folder" : "no such folder";
    return client;
  }
  const std::string data = dataFolder(folder, names);
  std::vector<std::string> files = filesBelow(data, names);
  std::string refused;
  mpq::clientChain chain = chainOfFolder(files, locale, client.locale, refused);
  if (!refused.empty()) {
    client.path = data;
    client.reason = std::move(refused);
    return client;
  }
  for (std::string& f : chain.files) f = joined(data, f);
  std::string chosen = std::move(client.locale);
  client = openPaths(std::move(chain));
  client.locale = std::move(chosen);
  return client;
}

gameClient openClientArchives(std::span<const std::string> paths) {
  mpq::clientChain chain;
  chain.files.assign(paths.begin(), paths.end());
  for (std::size_t i = 0; i < paths.size(); ++i) chain.archives.push_back({i, {}, 0, {}});
  if (paths.empty()) {
    gameClient refused;
    refused.reason = "no archive given";
    return refused;
  }
  return openPaths(std::move(chain));
}

} // namespace m2lk

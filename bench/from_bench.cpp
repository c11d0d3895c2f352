// The benchmark of m2lk-batch --from: a client Data folder of a creature
// folder (models with their skins, animation files and textures, zlib
// sectors, a later update patching a tenth of the models with BSD0) built
// by the tests' builder, then timed against StormLib extracting the same
// files through the same chain, one chain opened by each of as many
// threads as the machine has, each extracting its share to a folder.
// Medians of 5 interleaved runs of each, every run started after a sync,
// so that one run's written pages are not the next one's cost.
//
//   m2lk-from-bench WORK M2LK_BATCH [MODELS]
//   m2lk-from-bench WORK M2LK_BATCH --data DATA PATH...
//
// The second form times an existing Data folder (m2lk-client-fixture's, of
// a client's size), the files that the PATHs take. Each prints the two times
// and their ratio (target: m2lk-batch --from --mpq at
// most 0.5 times StormLib's). Not a test: the figures go into docs/speed.md.
#include "client_folder.h"
#include "fixture.h"
#include "mpq/chain.h"

#include <StormLib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace m2lk::fixture;
namespace fs = std::filesystem;

// Pattern bytes with runs that zlib shrinks, as game files do.
bytes compressible(std::size_t size, std::uint32_t seed) {
  bytes b = patternBytes(size, seed);
  for (std::size_t i = 0; i < b.size(); ++i)
    if ((i / 64) % 2 == 0) b[i] = static_cast<std::uint8_t>(i / 512);
  return b;
}

clientFolderPlan creatureClient(unsigned models, std::vector<std::string>& names) {
  clientLayer art{"art.MPQ", "", {}};
  clientLayer update{"wow-update-base-15211.MPQ", "", {}};
  for (unsigned i = 0; i < models; ++i) {
    std::string folder = "Creature\\Beast" + std::to_string(i) + "\\";
    std::string stem = folder + "Beast" + std::to_string(i);
    namingModel m;
    m.skinProfiles = 2;
    m.sequences = {{0, 0, 0}, {4, 0, 0x20}};
    m.textures = {{0, folder + "Fur.blp"}};
    m.seed = i + 1;
    bytes model = buildNamingModel(m);
    bytes padded = compressible(60000 + (i % 7) * 9000, i);
    model.insert(model.end(), padded.begin(), padded.end());
    art.entries.push_back(clientEntryOf(stem + ".m2", model));
    art.entries.push_back(clientEntryOf(stem + "00.skin", skinOfRecords(40, i + 3)));
    art.entries.push_back(clientEntryOf(stem + "01.skin", skinOfRecords(40, i + 4)));
    art.entries.push_back(clientEntryOf(stem + "0000-00.anim", compressible(30000, i + 5)));
    art.entries.push_back(clientEntryOf(folder + "Fur.blp", compressible(90000, i + 6)));
    for (const char* n : {".m2", "00.skin", "01.skin", "0000-00.anim"}) names.push_back(stem + n);
    names.push_back(folder + "Fur.blp");
    if (i % 10 == 0) {
      bytes changed = model;
      for (std::size_t k = 400; k < 480 && k < changed.size(); ++k) changed[k] ^= 0x33;
      update.entries.push_back(clientEntryOf(stem + ".m2", changed, clientEntryKind::bsd0Packed));
    }
  }
  clientFolderPlan plan;
  plan.layers = {
      {"world.MPQ", "", {clientEntryOf("World\\Maps\\A\\A.wdt", compressible(5000, 1))}},
      art,
      {"enUS/locale-enUS.MPQ", "", {clientEntryOf("Interface\\W.txt", compressible(100, 2))}},
      update};
  return plan;
}

// The process's CPU time so far (user and system), in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// StormLib: each thread its own chain, its share of the names read and
// written below `out`.
double stormExtract(const std::string& data,
                    const std::vector<std::pair<std::string, std::string>>& places,
                    const std::vector<std::string>& names, const std::string& out,
                    unsigned threads) {
  auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      HANDLE chain = nullptr;
      if (!SFileOpenArchive((data + "/" + places[0].first).c_str(), 0, MPQ_OPEN_READ_ONLY,
                            &chain)) {
        failures.fetch_add(1);
        return;
      }
      for (std::size_t i = 1; i < places.size(); ++i) {
        std::string prefix = places[i].second;
        if (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
        SFileOpenPatchArchive(chain, (data + "/" + places[i].first).c_str(),
                              prefix.empty() ? nullptr : prefix.c_str(), 0);
      }
      std::vector<std::uint8_t> buffer;
      for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
        HANDLE file = nullptr;
        if (!SFileOpenFileEx(chain, names[i].c_str(), SFILE_OPEN_FROM_MPQ, &file)) {
          failures.fetch_add(1);
          continue;
        }
        DWORD high = 0;
        DWORD size = SFileGetFileSize(file, &high);
        buffer.resize(size);
        DWORD got = 0;
        SFileReadFile(file, buffer.data(), size, &got, nullptr);
        SFileCloseFile(file);
        std::string path = names[i];
        std::replace(path.begin(), path.end(), '\\', '/');
        fs::path target = fs::path(out) / path;
        fs::create_directories(target.parent_path());
        std::FILE* f = std::fopen(target.string().c_str(), "wb");
        if (!f) {
          failures.fetch_add(1);
          continue;
        }
        std::fwrite(buffer.data(), 1, got, f);
        std::fclose(f);
      }
      SFileCloseArchive(chain);
    });
  }
  for (std::thread& t : pool) t.join();
  if (failures.load() > 0) std::fprintf(stderr, "StormLib: %d failures\n", failures.load());
  return seconds(start);
}

double run(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  // A file that fails (a damaged model the run refuses) still lets the run
  // write the others: its status is told, not taken as the run's failure.
  if (int status = std::system(command.c_str()); status != 0)
    std::fprintf(stderr, "status %d: %s\n", status, command.c_str());
  return seconds(start);
}

// The chain of an existing Data folder, as m2lk orders it: each archive's
// path below it and its prefix.
std::vector<std::pair<std::string, std::string>> chainOf(const std::string& data) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    files.push_back(fs::relative(e.path(), data).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> chainFiles;
  std::vector<m2lk::mpq::chainArchive> archives;
  std::string chosen;
  std::string why = m2lk::mpq::orderChain(files, "", chainFiles, archives, chosen);
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::vector<std::pair<std::string, std::string>> places;
  for (const m2lk::mpq::chainArchive& a : archives)
    places.push_back({chainFiles[a.file], a.prefix});
  return places;
}

// The game names a run of m2lk-batch takes from DATA for PATH, from its
// dry run's --json lines.
std::vector<std::string> namesTakenBy(const std::string& batch, const std::string& data,
                                      const std::string& path, const std::string& work) {
  std::string list = work + "/names.json";
  std::system(
      (batch + " -n --json --from " + data + " --into " + work + "/dry " + path + " > " + list)
          .c_str());
  std::vector<std::string> names;
  std::FILE* f = std::fopen(list.c_str(), "r");
  if (!f) return names;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    if (l.find("\"status\":\"would-") == std::string::npos) continue;
    std::size_t at = l.find("{\"input\":\"");
    if (at == std::string::npos) continue;
    std::string name;
    for (at += 10; at < l.size() && l[at] != '"'; ++at) {
      if (l[at] == '\\') ++at;
      name += l[at];
    }
    names.push_back(name);
  }
  std::fclose(f);
  return names;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: m2lk-from-bench WORK M2LK_BATCH [MODELS | --data DATA PATH...]\n");
    return 2;
  }
  const std::string work = argv[1], batch = argv[2];
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> places;
  std::string data, path = "creature";
  if (argc >= 6 && std::string(argv[3]) == "--data") {
    data = argv[4];
    // Each PATH quoted for the shell, as a game path holds backslashes.
    path.clear();
    for (int i = 5; i < argc; ++i) path += (i > 5 ? " '" : "'") + std::string(argv[i]) + "'";
    fs::create_directories(work);
    places = chainOf(data);
    names = namesTakenBy(batch, data, path, work);
    std::printf("%s: %zu archives, %zu files taken, %u threads\n", data.c_str(), places.size(),
                names.size(), threads);
  } else {
    const unsigned models = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 1000;
    const clientFolder folder = buildClientFolder(creatureClient(models, names));
    data = work + "/Data";
    fs::remove_all(work);
    if (!writeClientFolder(data, folder)) return 1;
    places = folder.chain;
    std::uint64_t bytesRead = 0;
    for (const std::string& n : names) bytesRead += folder.expect(n).content.size();
    std::printf("%u models, %zu files, %.1f MiB, %u threads\n", models, names.size(),
                static_cast<double>(bytesRead) / (1 << 20), threads);
  }
  std::vector<double> times[2];
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(work + "/storm");
    fs::remove(work + "/patch-Z.MPQ");
    sync();
    const double cpu = cpuSeconds();
    times[0].push_back(stormExtract(data, places, names, work + "/storm", threads));
    if (round == 0) std::printf("StormLib: %.3f s of CPU\n", cpuSeconds() - cpu);
    sync();
    times[1].push_back(run(batch + " -j " + std::to_string(threads) + " --from " + data +
                           " --mpq " + work + "/patch-Z.MPQ " + path));
  }
  double median[2];
  for (int k = 0; k < 2; ++k) {
    std::sort(times[k].begin(), times[k].end());
    median[k] = times[k][times[k].size() / 2];
  }
  std::printf("StormLib extracting %.3f s (%.3f to %.3f), m2lk-batch --from --mpq %.3f s (%.3f to "
              "%.3f): %.2fx  [target <= 0.50x: %s]\n",
              median[0], times[0].front(), times[0].back(), median[1], times[1].front(),
              times[1].back(), median[1] / median[0],
              median[1] <= 0.5 * median[0] ? "met" : "MISSED");
  return 0;
}

// The names side of a client's chain: the order of a Data folder's
// archives, game paths matched against the chain's names, and the files a
// model names. Pure functions over names and bytes.
#include "mpq/chain.h"

#include "common/le.h"
#include "model/model.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace m2lk::mpq {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(foldedByte(static_cast<unsigned char>(c)));
  return out;
}
bool sameIgnoringCase(std::string_view a, std::string_view b) { return compareFolded(a, b) == 0; }
bool endsWithIgnoringCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && sameIgnoringCase(s.substr(s.size() - tail.size()), tail);
}

// ---- The order of a Data folder's archives.

// The base archives every 4.3.4 client has, in the order each is laid over
// the ones before it.
constexpr std::string_view kKnownBase[] = {"world",      "art",        "world2",
                                           "expansion1", "expansion2", "expansion3"};

// A build number: 1 to 9 digits, so that it fits 32 bits.
std::optional<std::uint32_t> buildNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

// What an archive's name (its stem, without ".MPQ", lower-cased) says it
// is, by its shape: an update is "<game>-update-..." whatever the game's
// short name; the rest after "-update-" tells which.
struct updateName {
  bool isUpdate = false; // of the shape <game>-update-...
  bool known = false;    // of a shape below
  std::string what;      // "base", a locale (lower-cased), or empty for the early naming
  std::uint32_t build = 0;
};
updateName parseUpdate(std::string_view stem) {
  updateName u;
  std::size_t at = stem.find("-update-");
  if (at == std::string_view::npos || at == 0) return u;
  u.isUpdate = true;
  std::string_view rest = stem.substr(at + 8);
  std::size_t dash = rest.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? rest : rest.substr(dash + 1);
  std::optional<std::uint32_t> build = buildNumber(digits);
  if (!build) return u;
  if (dash != std::string_view::npos) {
    u.what = std::string(rest.substr(0, dash));
    if (u.what.empty()) return u;
  }
  u.known = true;
  u.build = *build;
  return u;
}

struct placed {
  std::size_t given = 0; // in files
  chainGroup group = chainGroup::base;
  int rank = 0; // the order within the group before the build
  std::uint32_t build = 0;
  std::string prefix;
  std::string key; // the file's lower-cased name, for the order by name
};

// The locale group's own archives, in the order they are laid: the
// locale's text and its speech, then each expansion's text, then each
// expansion's speech, so that a later expansion's copy wins within a kind.
std::vector<std::string> localeArchives(const std::string& loc) {
  std::vector<std::string> names = {"locale-" + loc, "speech-" + loc};
  for (const char* kind : {"locale", "speech"})
    for (int e = 1; e <= 3; ++e)
      names.push_back("expansion" + std::to_string(e) + "-" + kind + "-" + loc);
  return names;
}

// An archive directly in Data, or in a folder directly in it: its place
// among the files given, its folder (empty for Data) and its stem, both as
// given.
struct candidate {
  std::size_t given;
  std::string_view folder, stem;
};

// The files given (paths below Data) that are archives where the client
// looks for them.
std::vector<candidate> archivesOf(std::span<const std::string> files) {
  std::vector<candidate> found;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string_view path = files[i];
    std::size_t slash = path.find('/');
    std::string_view folder, name = path;
    if (slash != std::string_view::npos) {
      folder = path.substr(0, slash);
      name = path.substr(slash + 1);
      if (folder.empty() || name.find('/') != std::string_view::npos) continue;
    }
    if (!endsWithIgnoringCase(name, ".mpq") || name.size() == 4) continue;
    found.push_back({i, folder, name.substr(0, name.size() - 4)});
  }
  return found;
}

// " a, b, c": the locales' folders, for a reason.
std::string listed(std::span<const std::string_view> locales) {
  std::string out;
  for (std::size_t i = 0; i < locales.size(); ++i)
    out += (i ? ", " : " ") + std::string(locales[i]);
  return out;
}

// The locale's folder as the archives spell it in `chosen`: the one asked
// for (in any case) when it holds any archive, else the one folder that
// holds a locale's own archive (locale-*.MPQ), or none where there is no
// such folder. Why there is none to take, or empty.
std::string chooseLocale(std::span<const candidate> found, std::string_view locale,
                         std::string& chosen) {
  std::vector<std::string_view> locales;
  for (const candidate& c : found)
    if (!c.folder.empty() && c.stem.size() > 7 && sameIgnoringCase(c.stem.substr(0, 7), "locale-"))
      if (std::none_of(locales.begin(), locales.end(),
                       [&](std::string_view l) { return l == c.folder; }))
        locales.push_back(c.folder);
  std::sort(locales.begin(), locales.end());
  if (!locale.empty()) {
    auto it = std::find_if(found.begin(), found.end(), [&](const candidate& c) {
      return !c.folder.empty() && sameIgnoringCase(c.folder, locale);
    });
    if (it == found.end())
      return "no locale " + std::string(locale) + ": no folder " + std::string(locale) +
             " with archives" + (locales.empty() ? "" : " (locales here:" + listed(locales) + ")");
    chosen = std::string(it->folder);
  } else if (locales.size() > 1) {
    return "several locales:" + listed(locales) + "; name one with --locale";
  } else if (locales.size() == 1) {
    chosen = std::string(locales.front());
  }
  return {};
}

} // namespace

std::string orderChain(std::span<const std::string> files, std::string_view locale,
                       std::vector<std::string>& chainFiles, std::vector<chainArchive>& archives,
                       std::string& chosen) {
  chainFiles.clear();
  archives.clear();
  chosen.clear();
  const std::vector<candidate> found = archivesOf(files);
  if (std::string why = chooseLocale(found, locale, chosen); !why.empty()) return why;
  std::string loc = lowered(chosen);
  std::vector<std::string> localeOwn = localeArchives(loc);

  // Ranks: the known base archives, other base archives, base updates;
  // then the locale's own archives, its other archives, its updates.
  constexpr int kOtherBase = 100, kBaseUpdate = 101, kOtherLocale = 100, kLocaleUpdate = 101;
  std::vector<placed> order;
  for (const candidate& c : found) {
    std::string stem = lowered(c.stem);
    std::string key = lowered(files[c.given]);
    updateName u = parseUpdate(stem);
    if (c.folder.empty()) {
      if (u.isUpdate) {
        if (!u.known) continue; // an update of no shape known: its place is not known
        if (u.what == "base") {
          order.push_back({c.given, chainGroup::base, kBaseUpdate, u.build, "", key});
        } else if (u.what.empty()) {
          // The early naming: one archive for both groups, each under its prefix.
          order.push_back({c.given, chainGroup::base, kBaseUpdate, u.build, "base\\", key});
          if (!chosen.empty())
            order.push_back(
                {c.given, chainGroup::locale, kLocaleUpdate, u.build, chosen + "\\", key});
        }
        // A locale's update directly in Data is not where the client looks.
        continue;
      }
      auto known = std::find(std::begin(kKnownBase), std::end(kKnownBase), stem);
      int rank = known != std::end(kKnownBase) ? static_cast<int>(known - std::begin(kKnownBase))
                                               : kOtherBase;
      order.push_back({c.given, chainGroup::base, rank, 0, "", key});
      continue;
    }
    if (chosen.empty() || !sameIgnoringCase(c.folder, chosen)) continue;
    if (u.isUpdate) {
      if (u.known && u.what == loc)
        order.push_back({c.given, chainGroup::locale, kLocaleUpdate, u.build, "", key});
      continue;
    }
    auto own = std::find(localeOwn.begin(), localeOwn.end(), stem);
    int rank = own != localeOwn.end() ? static_cast<int>(own - localeOwn.begin()) : kOtherLocale;
    order.push_back({c.given, chainGroup::locale, rank, 0, "", key});
  }
  if (order.empty()) return "no archive (*.MPQ) in the folder or in a locale folder of it";

  std::stable_sort(order.begin(), order.end(), [&](const placed& a, const placed& b) {
    if (a.group != b.group) return a.group == chainGroup::base;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.build != b.build) return a.build < b.build;
    if (a.key != b.key) return a.key < b.key;
    return files[a.given] < files[b.given];
  });
  std::vector<std::size_t> fileOf(files.size(), SIZE_MAX);
  for (const placed& p : order) {
    if (fileOf[p.given] == SIZE_MAX) {
      fileOf[p.given] = chainFiles.size();
      chainFiles.push_back(files[p.given]);
    }
    archives.push_back({fileOf[p.given], p.group, p.build, p.prefix});
  }
  return {};
}

// ---- Game paths.

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A path as it is matched: '\' between names, no separator at either end,
// none doubled.
std::string normalPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (isSeparator(c)) {
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Whether one name `part` of a game name matches one name `pattern` of a
// path: '*' any run of bytes, '?' one byte, the rest without regard to case.
// The usual greedy match with one point to return to: the last '*'.
bool partMatches(std::string_view pattern, std::string_view part) {
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < part.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || foldedByte(static_cast<unsigned char>(pattern[p])) ==
                                         foldedByte(static_cast<unsigned char>(part[s])))) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A normalised path against a game name, name by name. Only '\' separates
// a game name's parts: a '/' in a name a (listfile) gives is a byte of it,
// as the client reads it.
bool takesNormal(std::string_view path, std::string_view name) {
  if (path.empty()) return false;
  std::size_t p = 0, n = 0;
  for (;;) {
    std::size_t pe = path.find('\\', p);
    if (pe == std::string_view::npos) pe = path.size();
    std::size_t ne = n;
    while (ne < name.size() && name[ne] != '\\') ++ne;
    if (!partMatches(path.substr(p, pe - p), name.substr(n, ne - n))) return false;
    if (pe == path.size()) return true;  // the whole name, or a folder above it
    if (ne == name.size()) return false; // the path goes deeper than the name
    p = pe + 1;
    n = ne + 1;
  }
}

bool lowerLess(std::string_view a, std::string_view b) { return compareFolded(a, b) < 0; }

// The range of the sorted names that begin with `prefix`, without regard
// to case.
std::pair<std::size_t, std::size_t> prefixRange(const nameList& names, std::string_view prefix) {
  auto first =
      std::lower_bound(names.begin(), names.end(), prefix,
                       [](std::string_view n, std::string_view p) { return lowerLess(n, p); });
  auto last = first;
  while (last != names.end() && (*last).size() >= prefix.size() &&
         sameIgnoringCase((*last).substr(0, prefix.size()), prefix))
    ++last;
  return {static_cast<std::size_t>(first - names.begin()),
          static_cast<std::size_t>(last - names.begin())};
}

// The index of a name in the chain's names, without regard to case.
std::optional<std::size_t> findName(const nameList& names, std::string_view name) {
  auto it =
      std::lower_bound(names.begin(), names.end(), name,
                       [](std::string_view n, std::string_view p) { return lowerLess(n, p); });
  if (it == names.end() || !sameIgnoringCase(*it, name)) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

} // namespace

bool takesName(std::string_view path, std::string_view name) {
  return takesNormal(normalPath(path), name);
}

std::vector<std::size_t> namesTaken(const clientChain& chain, std::string_view path) {
  std::string normal = normalPath(path);
  std::vector<std::size_t> taken;
  if (normal.empty()) return taken;
  // Every name it takes begins with its bytes before the first wildcard: a
  // range of the names' order, found by halving; a wildcard first leaves
  // all of them to look at.
  std::size_t wild = normal.find_first_of("*?");
  std::string_view literal = std::string_view(normal).substr(0, wild);
  auto [first, last] = prefixRange(chain.names, literal);
  for (std::size_t i = first; i < last; ++i)
    if (takesNormal(normal, chain.names[i])) taken.push_back(i);
  return taken;
}

// ---- What a model names.

namespace {

// The fields of the model header that name other files; lk and cata share them.
namespace needField {
constexpr std::size_t kSequenceCount = 0x1C, kSequenceOffset = 0x20;
constexpr std::size_t kSkinProfiles = 0x44;
constexpr std::size_t kTextureCount = 0x50, kTextureOffset = 0x54;
constexpr std::uint64_t kSequenceSize = 64, kTextureSize = 16;
// Within a sequence record.
constexpr std::size_t kSequenceId = 0, kSequenceSubId = 2, kSequenceFlags = 12;
// A sequence whose data lies in the model itself; one without it keeps its
// data in an animation file beside the model.
constexpr std::uint32_t kInModel = 0x20;
// Within a texture record: its type (0 names a file), flags, and the name's
// length with its NUL, and offset.
constexpr std::size_t kTextureType = 0, kTextureNameLength = 8, kTextureNameOffset = 12;
} // namespace needField

// Why a table of `count` records of `size` bytes at `offset` does not lie
// within a model of `fileSize` bytes, or empty.
std::string tableProblem(const char* what, std::uint64_t count, std::uint64_t offset,
                         std::uint64_t size, std::uint64_t fileSize) {
  if (count == 0) return {};
  if (offset > fileSize || count * size > fileSize - offset)
    return std::string(what) + " table (" + std::to_string(count) + " records of " +
           std::to_string(size) + " bytes at offset " + std::to_string(offset) +
           ") lies past the model's end (" + std::to_string(fileSize) + " bytes)";
  return {};
}

} // namespace

std::string needsOf(std::span<const std::uint8_t> model, modelNeeds& needs) {
  using namespace needField;
  needs = {};
  modelLayout layout = readModelLayout(model);
  if (layout != modelLayout::lk && layout != modelLayout::cata)
    return "not a model of the lk or cata layout (no MD20 signature with a version from 264 to " +
           std::to_string(modelHeader::kCataVersion) + ")";
  if (model.size() < modelHeader::kSize)
    return "too short: " + std::to_string(model.size()) + " bytes, less than the " +
           std::to_string(modelHeader::kSize) + "-byte model header";
  const std::uint8_t* m = model.data();
  std::uint64_t size = model.size();

  std::uint32_t sequences = loadLe<std::uint32_t>(m + kSequenceCount);
  std::uint32_t sequenceAt = loadLe<std::uint32_t>(m + kSequenceOffset);
  if (std::string why = tableProblem("the sequence", sequences, sequenceAt, kSequenceSize, size);
      !why.empty())
    return why;
  std::uint32_t textures = loadLe<std::uint32_t>(m + kTextureCount);
  std::uint32_t textureAt = loadLe<std::uint32_t>(m + kTextureOffset);
  if (std::string why = tableProblem("the texture", textures, textureAt, kTextureSize, size);
      !why.empty())
    return why;

  needs.skinProfiles = loadLe<std::uint32_t>(m + kSkinProfiles);
  for (std::uint32_t i = 0; i < sequences; ++i) {
    const std::uint8_t* s = m + sequenceAt + std::uint64_t{i} * kSequenceSize;
    if (loadLe<std::uint32_t>(s + kSequenceFlags) & kInModel) continue;
    needs.animations.push_back(
        {loadLe<std::uint16_t>(s + kSequenceId), loadLe<std::uint16_t>(s + kSequenceSubId)});
  }
  for (std::uint32_t i = 0; i < textures; ++i) {
    const std::uint8_t* t = m + textureAt + std::uint64_t{i} * kTextureSize;
    if (loadLe<std::uint32_t>(t + kTextureType) != 0) continue;
    std::uint32_t length = loadLe<std::uint32_t>(t + kTextureNameLength);
    std::uint32_t at = loadLe<std::uint32_t>(t + kTextureNameOffset);
    if (length == 0) continue;
    if (at > size || length > size - at)
      return "texture " + std::to_string(i) + "'s name (" + std::to_string(length) +
             " bytes at offset " + std::to_string(at) + ") lies past the model's end (" +
             std::to_string(size) + " bytes)";
    std::string name(reinterpret_cast<const char*>(m + at), length);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (!name.empty()) needs.textures.push_back(std::move(name));
  }
  return {};
}

namespace {

// Whether the chain holds a name: the index of its spelling in the chain's
// names, or none when no (listfile) lists it, no archive holds a full copy
// of it, or a deletion marker hides it.
std::optional<std::size_t> held(const clientChain& chain, std::string_view name) {
  std::optional<std::size_t> at = findName(chain.names, name);
  if (at && !recipeFor(chain, chain.names[*at]).found) return std::nullopt;
  return at;
}

std::string gameName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Whether what follows a model's name is an animation file's "####-##.anim":
// the id in at least 4 digits and the sub-id in at least 2 (more for
// values that need them, as they are written).
bool isAnimationName(std::string_view rest) {
  auto digitRun = [&](std::size_t at) {
    std::size_t end = at;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    return end - at;
  };
  std::size_t id = digitRun(0);
  if (id < 4 || id >= rest.size() || rest[id] != '-') return false;
  std::size_t sub = digitRun(id + 1);
  return sub >= 2 && sameIgnoringCase(rest.substr(id + 1 + sub), ".anim");
}

} // namespace

neededFiles filesNeeded(const clientChain& chain, std::string_view model, const modelNeeds& needs) {
  neededFiles out;
  std::string stem = gameName(model);
  if (endsWithIgnoringCase(stem, ".m2")) stem.resize(stem.size() - 3);
  auto addMissing = [&](std::string name) {
    if (std::none_of(out.missing.begin(), out.missing.end(),
                     [&](const std::string& m) { return sameIgnoringCase(m, name); }))
      out.missing.push_back(std::move(name));
  };

  // The skins a reader of either layout looks for: 00 to 03.
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::string name = stem + "0" + std::to_string(i) + ".skin";
    if (auto at = held(chain, name))
      out.skins.emplace_back(chain.names[*at]);
    else if (i < needs.skinProfiles)
      addMissing(name);
  }

  // Every NAME####-##.anim that the chain holds.
  auto [first, last] = prefixRange(chain.names, stem);
  for (std::size_t i = first; i < last; ++i) {
    if (isAnimationName(chain.names[i].substr(stem.size())) &&
        recipeFor(chain, chain.names[i]).found)
      out.animations.emplace_back(chain.names[i]);
  }
  for (const modelNeeds::animation& a : needs.animations) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "%04u-%02u.anim", static_cast<unsigned>(a.id),
                  static_cast<unsigned>(a.subId));
    std::string name = stem + tail;
    if (!held(chain, name)) addMissing(name);
  }

  for (const std::string& texture : needs.textures) {
    std::string name = gameName(texture);
    if (auto at = held(chain, name)) {
      std::string_view spelled = chain.names[*at];
      if (std::find(out.textures.begin(), out.textures.end(), spelled) == out.textures.end())
        out.textures.emplace_back(spelled);
    } else {
      addMissing(name);
    }
  }
  return out;
}

} // namespace m2lk::mpq

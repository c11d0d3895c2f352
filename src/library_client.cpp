// The library's client reader on bytes: a chain opened through a read of
// its files' ranges, its names, a file's bytes and what a model needs. Pure,
// with no file layer, so that it also builds where there are no files; the
// part on files (library_client_files.cpp) gives it reads of open files.
#include "library_client.h"

#include <algorithm>
#include <utility>

namespace m2lk {

namespace {
const std::vector<std::string> kNoNames;

const mpq::clientChain* chainOf(const gameClient& client) {
  return client.state ? &client.state->chain : nullptr;
}
} // namespace

mpq::clientChain chainOfFolder(std::span<const std::string> files, std::string_view locale,
                               std::string& chosen, std::string& refused) {
  mpq::clientChain chain;
  refused = mpq::orderChain(files, locale, chain.files, chain.archives, chosen);
  return chain;
}

gameClient openChainWith(mpq::clientChain chain, std::vector<std::uint64_t> sizes,
                         mpq::chainRead read, std::shared_ptr<void> keep) {
  gameClient client;
  for (const mpq::chainArchive& a : chain.archives)
    client.archives.push_back(
        {chain.files[a.file], a.group == mpq::chainGroup::locale, a.build, a.prefix});
  mpq::chainOpener opener;
  mpq::startChain(opener, std::move(chain), std::move(sizes), mpq::kCallReads);
  std::string reason = mpq::openChain(opener, read);
  if (!reason.empty()) {
    client.reason = std::move(reason);
    if (opener.failedFile < opener.chain.files.size())
      client.path = opener.chain.files[opener.failedFile];
    return client;
  }
  auto state = std::make_shared<clientState>();
  state->chain = std::move(opener.chain);
  state->read = std::move(read);
  state->keep = std::move(keep);
  client.state = std::move(state);
  return client;
}

gameClient openClientBytes(std::span<const clientArchiveBytes> files, std::string_view locale) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const clientArchiveBytes& f : files) names.push_back(f.name);
  gameClient client;
  std::string refused;
  mpq::clientChain chain = chainOfFolder(names, locale, client.locale, refused);
  if (!refused.empty()) {
    client.reason = std::move(refused);
    return client;
  }
  // Each file of the chain by its name's place among those given (the
  // first of a name given twice).
  std::vector<std::span<const std::uint8_t>> bytes;
  std::vector<std::uint64_t> sizes;
  for (const std::string& name : chain.files) {
    auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) {
      client.reason = "the chain names a file not given";
      client.path = name;
      return client;
    }
    bytes.push_back(files[static_cast<std::size_t>(at - names.begin())].bytes);
    sizes.push_back(bytes.back().size());
  }
  std::string chosen = client.locale;
  client = openChainWith(
      std::move(chain), std::move(sizes),
      [bytes](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
        std::span<const std::uint8_t> b = bytes[file];
        if (at > b.size() || into.size() > b.size() - at)
          return std::string("cannot read: its bytes end before ") +
                 std::to_string(at + into.size());
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        return std::string();
      },
      nullptr);
  client.locale = std::move(chosen);
  return client;
}

const std::vector<std::string>& clientNames(const gameClient& client) {
  if (!client.state) return kNoNames;
  const clientState& s = *client.state;
  std::call_once(s.namesMade, [&] { s.names.assign(s.chain.names.begin(), s.chain.names.end()); });
  return s.names;
}

std::vector<std::string> clientMatches(const gameClient& client, std::string_view path) {
  std::vector<std::string> found;
  const mpq::clientChain* chain = chainOf(client);
  if (!chain) return found;
  for (std::size_t i : mpq::namesTaken(*chain, path)) found.emplace_back(chain->names[i]);
  return found;
}

clientFile readClientFile(const gameClient& client, std::string_view name) {
  clientFile result;
  const mpq::clientChain* chain = chainOf(client);
  if (!chain) {
    result.reason = client.reason.empty() ? "no client opened" : client.reason;
    return result;
  }
  mpq::fileRecipe recipe = mpq::recipeFor(*chain, name);
  if (recipe.deleted) {
    result.deleted = true;
    if (recipe.newestFile < chain->files.size()) result.archive = chain->files[recipe.newestFile];
    result.reason = "deleted in the client's archives";
    return result;
  }
  if (!recipe.found) {
    result.reason = "no such file in the client's archives";
    return result;
  }
  result.archive = chain->files[recipe.newestFile];
  mpq::fileReader reader;
  mpq::startFile(reader, *chain, std::move(recipe), mpq::kCallReads);
  result.reason = mpq::readFile(reader, client.state->read);
  if (result.reason.empty()) result.bytes = std::move(reader.content);
  return result;
}

clientModelNeeds clientNeeds(const gameClient& client, std::string_view model) {
  clientModelNeeds result;
  clientFile file = readClientFile(client, model);
  if (!file.reason.empty()) {
    result.reason = std::move(file.reason);
    return result;
  }
  mpq::modelNeeds needs;
  result.reason = mpq::needsOf(file.bytes, needs);
  if (!result.reason.empty()) return result;
  mpq::neededFiles named = mpq::filesNeeded(client.state->chain, model, needs);
  result.skins = std::move(named.skins);
  result.animations = std::move(named.animations);
  result.textures = std::move(named.textures);
  result.missing = std::move(named.missing);
  return result;
}

} // namespace m2lk

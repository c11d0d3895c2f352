// m2lk-client-tool: the library's client reader on the command line, for
// tests (the npm package's compare their reads with its) and for trying
// the reader by hand.
//
//   m2lk-client-tool [-l LOCALE] [-m PATH] [-n MODEL] DATA
//   m2lk-client-tool -a [-m PATH] [-n MODEL] ARCHIVE...
//
// Opens the client of the folder DATA (openClient, with LOCALE), or the
// archives given in chain order (-a, openClientArchives), then prints a
// line "archive PATH" for each archive of the chain in its order, and for
// each name of the chain (of those PATH takes, with -m) a line of the
// name's bytes in hex, a space, and its content's bytes in hex, or "- " and
// why it cannot be read. With -n, instead of the names, a line "KIND NAME"
// for each file MODEL needs (KIND skin, animation, texture or missing).
// Prints "m2lk-client-tool: PATH: reason" when the chain or the model
// cannot be read. Exit status: 0 read, 1 not, 2 a mistaken command line.
#include <m2lk/m2lk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
int usage() {
  std::fprintf(stderr, "usage: m2lk-client-tool [-l LOCALE] [-m PATH] [-n MODEL] DATA\n"
                       "       m2lk-client-tool -a [-m PATH] [-n MODEL] ARCHIVE...\n");
  return 2;
}

void printHex(std::string_view bytes) {
  for (unsigned char c : bytes) std::printf("%02x", c);
}
} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string locale, match, model;
  bool archives = false, matching = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-a")
      archives = true;
    else if (args[i] == "-l" && i + 1 < args.size())
      locale = args[++i];
    else if (args[i] == "-m" && i + 1 < args.size())
      match = args[++i], matching = true;
    else if (args[i] == "-n" && i + 1 < args.size())
      model = args[++i];
    else
      return usage();
  }
  std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (paths.empty() || (!archives && paths.size() != 1)) return usage();
  m2lk::gameClient client =
      archives ? m2lk::openClientArchives(paths) : m2lk::openClient(paths[0], locale);
  if (!client.reason.empty()) {
    std::fprintf(stderr, "m2lk-client-tool: %s: %s\n",
                 client.path.empty() ? paths[0].c_str() : client.path.c_str(),
                 client.reason.c_str());
    return 1;
  }
  for (const m2lk::clientArchive& a : client.archives) std::printf("archive %s\n", a.path.c_str());
  if (!model.empty()) {
    m2lk::clientModelNeeds needs = m2lk::clientNeeds(client, model);
    if (!needs.reason.empty()) {
      std::fprintf(stderr, "m2lk-client-tool: %s: %s\n", model.c_str(), needs.reason.c_str());
      return 1;
    }
    for (const auto& [kind, names] :
         {std::pair{"skin", &needs.skins}, std::pair{"animation", &needs.animations},
          std::pair{"texture", &needs.textures}, std::pair{"missing", &needs.missing}})
      for (const std::string& name : *names) std::printf("%s %s\n", kind, name.c_str());
    return 0;
  }
  std::vector<std::string> names =
      matching ? m2lk::clientMatches(client, match) : m2lk::clientNames(client);
  for (const std::string& name : names) {
    printHex(name);
    m2lk::clientFile f = m2lk::readClientFile(client, name);
    if (f.reason.empty()) {
      std::printf(" ");
      printHex(std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
      std::printf("\n");
    } else {
      std::printf(" - %s\n", f.reason.c_str());
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// m2lk-seeds DIR: writes a seed corpus of models (DIR/model) and skins
// (DIR/skin) of every shape the conversion distinguishes, valid or not.
#include "fixture.h"

#include <climits>
#include <filesystem>
#include <string>

using namespace m2lk::fixture;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = std::filesystem;
  fs::path dir = argv[1];
  fs::create_directories(dir / "model");
  fs::create_directories(dir / "skin");
  int n = 0;
  auto save = [&](const char* kind, const bytes& b) {
    return writeFile((dir / kind / ("seed-" + std::to_string(++n))).string(), b);
  };
  const modelShape models[] = {{304, 0, 0, 1},     {304, -1, -1, 2},
                               {400, 3, 0, 3},     {700, 2, 0x80, 4},
                               {1000, 2, 404, 5},  modelWithCamerasAtEnd(2000, 4),
                               {1000, 1, 1000, 6}, {1000, INT_MAX, 0, 7},
                               {303, 0, 0, 8},     {1000, 1, -4, 9}};
  bool ok = true;
  for (const modelShape& m : models) ok = save("model", buildModel(m)) && ok;
  // The layouts that are not converted: lk, older, later, chunked, no M2 model.
  const std::uint32_t layouts[][2] = {{kModelSignature, 264},
                                      {kModelSignature, 263},
                                      {kModelSignature, 273},
                                      {kChunkedSignature, 272},
                                      {0x3032444E, 272}};
  for (const auto& l : layouts) {
    ok = save("model", buildModel(withLayout(modelWithCamerasAtEnd(1000, 2), l[0], l[1]))) && ok;
  }
  const skinShape skins[] = {wellFormedSkin(3, 5), wellFormedSkin(0, 4), wellFormedSkin(0, 0),
                             {104, -1, 48, 2},     {114, 1, 8, 2},       {120, 1, 0, 3},
                             {48, 0, 48, 0},       {100, 1, 48, 1},      {47, 0, 48, 0},
                             {1000, 0, 1001, 0}};
  for (const skinShape& s : skins) ok = save("skin", buildSkin(s)) && ok;
  return ok ? 0 : 1;
}

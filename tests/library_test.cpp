// The public interface, as another program uses it.
#include <m2lk/m2lk.h>

#include "fixture.h"
#include "oracle.h"
#include "scratch.h"
#include "source_tree.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

namespace m2lk {
namespace {

using namespace fixture;

// Converts each input in three ways and demands the same result: into new memory, in place in a
// larger buffer, and, for the size alone, from the first headSize bytes. The models have cameras
// at the end, cameras over the header and no cameras; the second skin has its records over its
// header.
TEST(Library, WholeInPlaceAndSizedFromTheHeadAgree) {
  const bytes models[] = {buildModel(modelWithCamerasAtEnd(4096, 5)), buildModel({700, 2, 0x80}),
                          buildModel({500, -1, -77})};
  const bytes skins[] = {buildSkin(wellFormedSkin(3, 5)), buildSkin({120, 1, 0, 3})};
  // The mismatch is worked out by the caller, as models and skins need different checks. An ASSERT
  // in here leaves only the lambda, so the remaining inputs are still tried.
  auto agree = [](fileType type, const bytes& in, const std::string& mismatch) {
    // The function sees only the head and gets the full length as a number, so it can't draw on
    // the rest of the file. The inputs must be at least headSize bytes long for this span to be
    // valid.
    sizeResult size = convertedSize(type, {in.data(), headSize(type)}, in.size());
    conversion whole = type == fileType::model ? convertModel(in) : convertSkin(in);
    ASSERT_EQ(whole.reason, "");
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(size.size, whole.bytes.size());
    bytes buffer = in;
    // In-place conversion expects the input at the start of a buffer that already has the
    // converted size. The added bytes are set to 0xEE so that one the conversion forgets to write
    // shows up in the comparison.
    buffer.resize(size.size, 0xEE);
    EXPECT_EQ(convertInPlace(type, buffer, in.size()), "");
    EXPECT_EQ(buffer, whole.bytes);
  };
  for (const bytes& m : models)
    agree(fileType::model, m, lkModelMismatch(m, convertModel(m).bytes));
  for (const bytes& s : skins) agree(fileType::skin, s, lkSkinMismatch(s, convertSkin(s).bytes));
}

TEST(Library, RefusesWithTheCommandsReasonsAndLeavesTheBufferAlone) {
  bytes shortModel = buildModel({100, 0, 0});
  EXPECT_EQ(convertModel(shortModel).reason,
            "too short: 100 bytes, less than the 304-byte model header");
  EXPECT_TRUE(convertModel(shortModel).bytes.empty());
  // An empty head with size 0 must give a reason and not be read.
  EXPECT_EQ(convertedSize(fileType::skin, {}, 0).reason,
            "too short: 0 bytes, less than the 48-byte skin header");
  // A head longer than the file is read no further than the file.
  bytes skin = buildSkin({100, 0, 101, 0});
  EXPECT_EQ(convertedSize(fileType::skin, skin, 100).reason,
            "submesh table offset 101 lies outside the file's 100 bytes");

  bytes model = buildModel(modelWithCamerasAtEnd(1000, 2));
  bytes buffer = model;
  // The conversion needs 1000 + 2 * 100 = 1200 bytes.
  buffer.resize(1199); // one byte short of the two appended cameras
  // The copy is taken after the resize, so the comparisons cover the added bytes as well as the
  // model.
  bytes before = buffer;
  EXPECT_EQ(convertInPlace(fileType::model, buffer, model.size()),
            "the buffer holds 1199 bytes, and the converted file 1200");
  EXPECT_EQ(buffer, before);
  // The stated input length is checked against the buffer, so a length beyond its end is refused
  // and not read.
  EXPECT_EQ(convertInPlace(fileType::model, buffer, 5000),
            "the input of 5000 bytes does not fit the buffer's 1199");
  EXPECT_EQ(buffer, before);
}

TEST(Library, ConvertsFilesAsTheCommandDoes) {
  namespace fs = std::filesystem;
  fs::path dir = scratchDirectory(fs::temp_directory_path(), "library");
  std::string model = dir.string() + "/wolf.m2";
  bytes in = buildModel(modelWithCamerasAtEnd(3000, 3));
  ASSERT_TRUE(writeFile(model, in));

  // Runs in the test's own process, so the result is checked as a structure and not as an exit
  // status and printed text.
  fileResult done = convertFile(fileType::model, model);
  EXPECT_EQ(done.status, fileStatus::converted);
  EXPECT_EQ(done.path, outputPath(model));
  // The size of the output: 3000 bytes and 100 more for each of the three cameras.
  EXPECT_EQ(done.bytes, 3300u);
  EXPECT_EQ(lkModelMismatch(in, readFile(outputPath(model))), "");

  // No skin was written, and a missing skin is passed over, while a missing model just below is a
  // failure.
  fileResult skin = convertFile(fileType::skin, companionNames(model)[0]);
  EXPECT_EQ(skin.status, fileStatus::passedOver);
  fileResult missing = convertFile(fileType::model, dir.string() + "/bear.m2");
  EXPECT_EQ(missing.status, fileStatus::failed);
  EXPECT_EQ(missing.reason, "cannot open: no such file");
  fs::remove_all(dir);
}

// Every face gets the layout rules from the library: the layout itself, the
// reasons, and for files a passed-over lk model that keeps its skins.
TEST(Library, TellsTheLayoutAndPassesOverAnLkModel) {
  auto model = [](std::uint32_t signature, std::uint32_t version) {
    return buildModel(withLayout(modelWithCamerasAtEnd(1000, 1), signature, version));
  };
  // The signature is judged before the version: a chunked model stays chunked with version 264,
  // which alone would mean lk. Seven bytes are too few to hold both fields and count as no M2
  // model.
  const struct {
    bytes in;
    modelLayout layout;
    bool skins;
  } cases[] = {{model(kModelSignature, 272), modelLayout::cata, true},
               {model(kModelSignature, 264), modelLayout::lk, false},
               {model(kModelSignature, 1), modelLayout::older, false},
               {model(kModelSignature, 300), modelLayout::later, true},
               {model(kChunkedSignature, 264), modelLayout::chunked, true},
               {model(0, 272), modelLayout::notM2, true},
               {bytes(7, 'M'), modelLayout::notM2, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(layoutOf(c.in), c.layout);
    EXPECT_EQ(convertsCompanionSkins(c.layout), c.skins);
    bool cata = c.layout == modelLayout::cata;
    EXPECT_EQ(convertModel(c.in).reason.empty(), cata);
    // Sizing and converting must agree on the reason, so a caller that sizes first learns of a
    // refusal before it allocates anything.
    EXPECT_EQ(convertedSize(fileType::model, c.in, c.in.size()).reason, convertModel(c.in).reason);
  }
  bytes lk = model(kModelSignature, 264);
  EXPECT_EQ(convertModel(lk).reason, "already in the lk layout (version 264), left as it is");
  bytes buffer = lk;
  // 100 spare bytes are room for the model's one camera, so the refusal comes from the layout and
  // not from a buffer that is too small.
  buffer.resize(lk.size() + 100);
  bytes before = buffer;
  EXPECT_EQ(convertInPlace(fileType::model, buffer, lk.size()), convertModel(lk).reason);
  EXPECT_EQ(buffer, before);

  namespace fs = std::filesystem;
  fs::path dir = scratchDirectory(fs::temp_directory_path(), "library");
  // The three files differ in status and in what becomes of their skins, but none yields an
  // output.
  const struct {
    bytes in;
    fileStatus status;
    bool skins;
  } files[] = {{lk, fileStatus::passedOver, false},
               {model(kModelSignature, 263), fileStatus::failed, false},
               {model(kChunkedSignature, 272), fileStatus::failed, true}};
  for (const auto& f : files) {
    std::string path = dir.string() + "/wolf.m2";
    ASSERT_TRUE(writeFile(path, f.in));
    fileResult r = convertFile(fileType::model, path);
    EXPECT_EQ(r.status, f.status);
    // Without an output, the result names the input path; after a conversion it names the output,
    // as in the test above.
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.reason, convertModel(f.in).reason);
    EXPECT_EQ(r.convertSkins, f.skins);
    EXPECT_FALSE(fs::exists(outputPath(path)));
  }
  fs::remove_all(dir);
}

TEST(Library, NamesItsVersion) {
  // The macros come from the header this test was compiled with and version() from the library it
  // is linked to, so a mismatch between the two fails here.
  EXPECT_EQ(std::string(version()), std::to_string(M2LK_VERSION_MAJOR) + "." +
                                        std::to_string(M2LK_VERSION_MINOR) + "." +
                                        std::to_string(M2LK_VERSION_PATCH));
}

// The account of the library (docs/library.md) names every function of the
// header.
TEST(Library, ItsDocumentNamesEveryFunctionOfTheInterface) {
  std::string header = testing::sourceFile("include/m2lk/m2lk.h");
  std::string section = testing::sourceFile("docs/library.md");
  ASSERT_EQ(section.rfind("# The library\n", 0), 0u);
  int functions = 0;
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) {
    // A declaration: "M2LK_API TYPE NAME(", maybe after an attribute.
    std::size_t api = line.find("M2LK_API ");
    if (api == std::string::npos || (api > 0 && line.compare(0, 2, "[[") != 0)) continue;
    std::size_t paren = line.find('(', api);
    if (paren == std::string::npos || line.find(';', api) < paren) continue;
    std::size_t start = paren;
    while (start > 0 &&
           (std::isalnum(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '_'))
      --start;
    if (start == paren) continue;
    ++functions;
    std::string name = line.substr(start, paren - start);
    EXPECT_TRUE(section.find("`" + name + "`") != std::string::npos ||
                section.find("`" + name + "(") != std::string::npos)
        << name;
  }
  EXPECT_GE(functions, 12);
}

} // namespace
} // namespace m2lk

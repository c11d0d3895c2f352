/*
 * Runs models built in memory through the conversion to the lk layout and compares the output with
 * lkModelMismatch or with fields worked out by hand. Refusals are checked on planModel alone,
 * which decides from the model's first bytes and a claimed file size. The tests share no state:
 * each builds its input with buildModel, may patch fields with put32, then converts or plans.
 * Shapes and refusals are rows fed to parameterised suites, so a new boundary is one more row.
 */
#include "model/model.h"

#include "fixture.h"
#include "in_memory.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace m2lk {
namespace {

using namespace fixture;

inMemoryResult convert(const bytes& in) { return convertInMemory(modelFile, in); }

// One row of ModelShapes. The name becomes the suffix of the generated test's name, so it must be
// unique and hold nothing but letters, digits and underscores.
struct shapeCase {
  const char* name;
  modelShape shape;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const shapeCase& c, std::ostream* os) { *os << c.name; }

class ModelShapes : public ::testing::TestWithParam<shapeCase> {};

TEST_P(ModelShapes, ConvertsToTheLkLayout) {
  bytes in = buildModel(GetParam().shape);
  inMemoryResult r = convert(in);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(lkModelMismatch(in, r.out), "");
}

// A shape gives size, camera count and camera offset. A count of zero or less means no table, so
// its offset may be anything, even -77. Other rows touch the bounds: three cameras at 305 end at
// 305 + 3 * 116 = 653, exactly the file's size, and two at 0x80 reach from 128 to 360, across
// header fields the conversion rewrites.
INSTANTIATE_TEST_SUITE_P(
    All, ModelShapes,
    ::testing::Values(shapeCase{"HeaderOnlyNoCameras", {304, 0, 12345}},
                      shapeCase{"NegativeCountNegativeOffset", {500, -1, -77}},
                      shapeCase{"MostNegativeCount", {500, INT_MIN, 0x7FFFFFFF}},
                      shapeCase{"TwoCamerasInsideBody", {304 + 100 + 232 + 60, 2, 404}},
                      shapeCase{"CamerasAtEnd", modelWithCamerasAtEnd(4096, 5)},
                      shapeCase{"CameraTableIsWholeHeaderOnwards", {304 + 116, 1, 304}},
                      shapeCase{"CameraTableAtOffsetZero", {400, 3, 0}},
                      shapeCase{"CameraTableOverlapsPatchedFields", {700, 2, 0x80}},
                      shapeCase{"CameraTableEndsAtLastByte", {304 + 116 * 3 + 1, 3, 305}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no cameras the output keeps the input's size. The word at 0x094 is copied to 0x08C and also
// stays where it was, 0x088 becomes 1 and the version drops from 268 to 264; the stray camera
// offset 0x11223344 is carried through unchanged.
TEST(Model, HeaderOnlyDiffersInExactlyThreeFields) {
  bytes in = buildModel({304, 0, 0x11223344});
  put32(in, 0x004, 268);
  put32(in, 0x094, 0x0BADF00D);
  bytes want = in;
  put32(want, 0x004, 264);
  put32(want, 0x088, 1);
  put32(want, 0x08C, 0x0BADF00D);
  EXPECT_EQ(convert(in).out, want);
}

// A 116-byte camera becomes 100 bytes: its leading word, an inserted float, then the 92 bytes that
// followed the leading word; the last 20 are dropped. The file here is 682 bytes, so the new table
// starts at 682, its second camera at 782, and the output is 882 bytes. The header word at 0x114
// points to the new table.
TEST(Model, TwoCamerasAreAppendedInOrderAndTheOldTableStays) {
  const std::size_t t = 400;
  bytes in = buildModel({t + 232 + 50, 2, static_cast<std::int32_t>(t)});
  put32(in, t, 0);       // first camera: leading word 0
  put32(in, t + 116, 7); // second camera: leading word 7
  inMemoryResult r = convert(in);
  ASSERT_EQ(r.out.size(), in.size() + 200);
  EXPECT_EQ(get32(r.out, 0x114), in.size());
  EXPECT_TRUE(std::equal(in.begin() + t, in.begin() + t + 232, r.out.begin() + t));
  EXPECT_EQ(get32(r.out, in.size()), 0u);
  EXPECT_EQ(get32(r.out, in.size() + 4), 0x3F333333u);
  EXPECT_EQ(get32(r.out, in.size() + 100), 7u);
  EXPECT_EQ(get32(r.out, in.size() + 104), 0x3F7851ECu);
  // The trailing block of the last camera must not reach the new table.
  EXPECT_TRUE(std::equal(in.begin() + t + 116 + 4, in.begin() + t + 116 + 96,
                         r.out.begin() + in.size() + 108));
}

// 0x80000000 would equal zero if compared as a float, and 0x01000000 would if its low byte alone
// were tested, so both pin the condition to the whole integer word.
TEST(Model, InsertedFloatDependsOnlyOnWhetherTheLeadingWordIsZero) {
  const struct {
    std::uint32_t lead;
    std::uint8_t want[4];
  } cases[] = {{0, {0x33, 0x33, 0x33, 0x3F}},
               {1, {0xEC, 0x51, 0x78, 0x3F}},
               {0x80000000u, {0xEC, 0x51, 0x78, 0x3F}},
               {0xFFFFFFFFu, {0xEC, 0x51, 0x78, 0x3F}},
               {0x01000000u, {0xEC, 0x51, 0x78, 0x3F}}};
  for (const auto& c : cases) {
    bytes in = buildModel(modelWithCamerasAtEnd(304 + 116, 1));
    put32(in, 304, c.lead);
    inMemoryResult r = convert(in);
    // The 420-byte input gains one 100-byte camera; the float lies 4 bytes into it, at 424.
    ASSERT_EQ(r.out.size(), 520u);
    EXPECT_TRUE(std::equal(c.want, c.want + 4, r.out.begin() + 420 + 4)) << "lead " << c.lead;
  }
}

// 0x08C starts non-zero while its source at 0x094 is zero, so skipping the copy for a zero source
// would leave 0x12345678 behind. The marker at 0x090 shows that the word between them is not
// touched.
TEST(Model, ZeroSourceFieldIsStillWritten) {
  bytes in = buildModel({304, 0, 0});
  put32(in, 0x08C, 0x12345678);
  put32(in, 0x094, 0);
  put32(in, 0x090, 0xDEADBEEF);
  inMemoryResult r = convert(in);
  EXPECT_EQ(get32(r.out, 0x004), 264u);
  EXPECT_EQ(get32(r.out, 0x08C), 0u);
  EXPECT_EQ(get32(r.out, 0x090), 0xDEADBEEFu);
  EXPECT_EQ(get32(r.out, 0x094), 0u);
}

// The layout is read from the first 8 bytes before anything else: a model
// already in the lk layout is passed over, any other but cata is refused,
// and only lk and older models keep their skins from being converted.
TEST(Model, OnlyTheCataLayoutIsConverted) {
  // The size counts only once the layout is known: an 8-byte lk model is passed over, while a
  // 100-byte cata model is too short. Below 8 bytes there is no version to read, so 4 bytes of
  // MD20 are too short, but 4 bytes of MD21 are no M2 model.
  const std::uint32_t md20 = kModelSignature, md21 = kChunkedSignature;
  const struct {
    const char* name;
    std::uint32_t signature, version;
    std::size_t size;
    const char* error;
    bool passedOver, convertSkins;
  } cases[] = {
      {"cata", md20, 272, 304, "", false, true},
      {"first after lk", md20, 265, 304, "", false, true},
      {"lk", md20, 264, 304, "already in the lk layout (version 264), left as it is", true, false},
      {"lk even when short", md20, 264, 8, "already in the lk layout (version 264), left as it is",
       true, false},
      {"older", md20, 263, 304, "an older layout than lk (version 263)", false, false},
      {"later", md20, 273, 304, "a later layout than cata (version 273)", false, true},
      {"chunked", md21, 272, 304,
       "a chunked model of a later layout (MD21), which this conversion does not handle", false,
       true},
      {"lower-case signature", 0x3032646D, 272, 304, "not an M2 model (no MD20 signature)", false,
       true},
      {"signature alone", md20, 272, 4, "too short: 4 bytes, less than the 304-byte model header",
       false, true},
      {"signature and three bytes", md20, 272, 7,
       "too short: 7 bytes, less than the 304-byte model header", false, true},
      {"part of the signature", md20, 272, 3, "not an M2 model (no MD20 signature)", false, true},
      {"chunked signature alone", md21, 272, 4, "not an M2 model (no MD20 signature)", false, true},
      {"cata but short", md20, 272, 100,
       "too short: 100 bytes, less than the 304-byte model header", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modelShape shape;
    shape.size = c.size;
    bytes in = buildModel(withLayout(shape, c.signature, c.version));
    conversionPlan plan = planModel(in, in.size());
    EXPECT_EQ(plan.error, c.error);
    EXPECT_EQ(plan.passedOver, c.passedOver);
    EXPECT_EQ(plan.convertSkins, c.convertSkins);
    // Rows with an empty error are the accepted ones; for these the full conversion must match as
    // well, from version 265 as from 272.
    if (!*c.error) {
      EXPECT_EQ(lkModelMismatch(in, convert(in).out), "");
    }
  }
}

TEST(Model, TheLayoutNeedsTheFileToHoldItsFirst8Bytes) {
  // A head longer than the file it claims to be from is not trusted beyond it.
  bytes in = buildModel({304, 0, 0});
  // Both lengths limit what is read: 304 bytes in hand for a 7-byte file are too short, and 7
  // bytes in hand for a 304-byte file give no readable layout.
  EXPECT_EQ(planModel(in, 7).error, "too short: 7 bytes, less than the 304-byte model header");
  EXPECT_EQ(planModel(bytes(in.begin(), in.begin() + 7), 304).error,
            "not an M2 model (no MD20 signature)");
}

// A table at offset 0 puts the version word inside camera 0, which makes the order of steps
// visible: the new table must be filled from the input, not from an output whose header is already
// patched.
TEST(Model, CamerasOverlappingTheHeaderCarryTheInputsBytes) {
  bytes in = buildModel({304 + 50, 2, 0});
  put32(in, 0x004, 270); // lies in the first camera's carried block
  inMemoryResult r = convert(in);
  // Carried block byte 0 of camera 0 is input byte 4: the old version, not 264.
  EXPECT_EQ(get32(r.out, in.size() + 8), 270u);
  EXPECT_EQ(get32(r.out, 0x004), 264u);
}

// The size is 64 bits wide so that a row can claim more than 4 GiB, and says is a part of the
// expected message, searched for within it.
struct refusal {
  const char* name;
  std::uint64_t size;
  std::int32_t count;
  std::int32_t offset;
  const char* says;
};
void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

class ModelRefusals : public ::testing::TestWithParam<refusal> {};

// The plan sees only the head and the size, so sizes up to 2 GiB need no
// real buffer here.
TEST_P(ModelRefusals, AreRefusedWithAReason) {
  const refusal& c = GetParam();
  bytes head = buildModel(
      {static_cast<std::size_t>(std::min<std::uint64_t>(c.size, 304)), c.count, c.offset});
  conversionPlan plan = planModel(head, c.size);
  EXPECT_NE(plan.error.find(c.says), std::string::npos) << plan.error;
}

// The arithmetic needs more than 32 bits. 37025581 * 116 is 4294967396, which cut to 32 bits is
// 100 and would fit the 1 MiB file; likewise 4 GiB + 400 would be cut to a plausible 400. A table
// at 885 ends at 1001, one byte past the end.
INSTANTIATE_TEST_SUITE_P(
    All, ModelRefusals,
    ::testing::Values(refusal{"Empty", 0, 0, 0, "not an M2 model (no MD20 signature)"},
                      refusal{"OneByteShort", 303, 0, 0, "too short: 303 bytes"},
                      refusal{"NegativeTableOffset", 1000, 1, -1, "camera table"},
                      refusal{"TableOneBytePastEnd", 1000, 1, 1000 - 115, "camera table"},
                      refusal{"TableAtEndOfFile", 1000, 1, 1000, "camera table"},
                      refusal{"OffsetPastEnd", 1000, 1, 5000, "camera table"},
                      refusal{"CountTimes116Overflows32Bits", 1000, 0x7FFFFFFF, 0, "camera table"},
                      refusal{"CountTimes116WrapsToSmall", 1u << 20, 37025581, 0, "camera table"},
                      refusal{"TwoGiB", std::uint64_t{1} << 31, 0, 0, "too large"},
                      refusal{"FourGiBPlus", (std::uint64_t{1} << 32) + 400, 0, 0, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the same limits: a table at 884 ends at exactly 1000, and its one camera
// brings the output to 1100; a size of 2^31 - 1 passes where 2^31 is refused.
TEST(Model, LimitsAcceptTheirBoundaries) {
  bytes head = buildModel({304, 1, 1000 - 116});
  EXPECT_EQ(planModel(head, 1000).error, "");
  EXPECT_EQ(planModel(head, 1000).outputSize, 1100u);
  bytes none = buildModel({304, 0, -5});
  EXPECT_EQ(planModel(none, (std::uint64_t{1} << 31) - 1).error, "");
}

} // namespace
} // namespace m2lk

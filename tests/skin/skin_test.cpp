/*
 * Checks the skin conversion in two ways: whole conversions in memory on skins built from a shape,
 * and the plan alone for inputs that must be refused or that sit exactly on a limit. Results are
 * held against lkSkinMismatch, which works out the wanted bytes by itself, and against values
 * written out here for single fields. The numbers rest on a 48-byte header, 48-byte submesh
 * records and 24-byte texture units that start where the submeshes end.
 */
#include "skin/skin.h"

#include "fixture.h"
#include "in_memory.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace m2lk {
namespace {

using namespace fixture;

inMemoryResult convert(const bytes& in) { return convertInMemory(skinFile, in); }

struct shapeCase {
  const char* name;
  skinShape shape;
};
// GoogleTest finds this by argument-dependent lookup, so a failing case prints its name instead of
// the raw bytes of the struct.
void PrintTo(const shapeCase& c, std::ostream* os) { *os << c.name; }

class SkinShapes : public ::testing::TestWithParam<shapeCase> {};

TEST_P(SkinShapes, ConvertsToTheLkLayoutAndAgainToItself) {
  bytes in = buildSkin(GetParam().shape);
  inMemoryResult r = convert(in);
  // Stops here on a refusal: `out` is then empty, and the comparisons below would report a
  // misleading length.
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(lkSkinMismatch(in, r.out), "");
  EXPECT_EQ(convert(r.out).out, r.out) << "a converted skin must convert to itself";
}

// Negative counts stand for no records: 104 bytes with -1 submeshes hold two units at 48 to 95 and
// 8 spare bytes. In the two cases whose records overlap the header, the rewritten submesh field
// falls on bytes 24 and 16, clear of the counts and offset at 0x1C to 0x27, so the second
// conversion still reads the same layout.
INSTANTIATE_TEST_SUITE_P(
    All, SkinShapes,
    ::testing::Values(shapeCase{"WellFormed", wellFormedSkin(3, 5)},
                      shapeCase{"NoGapNoTail", wellFormedSkin(2, 2, 0, 0)},
                      shapeCase{"NoSubmeshes", wellFormedSkin(0, 4)},
                      shapeCase{"NoTextureUnits", wellFormedSkin(4, 0)},
                      shapeCase{"NoRecords", wellFormedSkin(0, 0)},
                      shapeCase{"NegativeSubmeshCount", {48 + 24 * 2 + 8, -1, 48, 2}},
                      shapeCase{"NegativeTextureUnitCount", {48 + 48 + 8, 1, 48, INT_MIN}},
                      shapeCase{"HeaderOnlyOffsetAtEnd", {48, 0, 48, 0}},
                      shapeCase{"RecordsInsideTheHeader", {8 + 48 + 48 + 10, 1, 8, 2}},
                      shapeCase{"SubmeshOffsetZero", {120, 1, 0, 3}},
                      shapeCase{"ManyRecords", wellFormedSkin(500, 700, 3, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Skin, NoRecordsGivesAByteForByteCopy) {
  bytes in = buildSkin(wellFormedSkin(0, 0, 100, 100));
  EXPECT_EQ(convert(in).out, in);
}

TEST(Skin, TextureUnitsFollowTheSubmeshesWhateverTheHeaderSays) {
  // Without a gap the submesh fills bytes 48 to 95 and the unit 96 to 119. The tail is exactly one
  // more unit long, so a loop that runs one record too far would change byte 120.
  bytes in = buildSkin(wellFormedSkin(1, 1, 0, 24));
  for (std::size_t at = 0x28; at < 0x30; ++at) in[at] = 0xEE; // header bytes not consulted
  in[96] = 0x42;                                              // the texture unit's byte 0
  in[120] = 0x42;                                             // a tail byte: not a record
  inMemoryResult r = convert(in);
  EXPECT_EQ(r.out[96], 0x10);
  EXPECT_EQ(r.out[120], 0x42);
  EXPECT_TRUE(std::all_of(r.out.begin() + 0x28, r.out.begin() + 0x30,
                          [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(Skin, FieldRules) {
  const struct {
    // For a texture unit the offset is 48 plus its own, since one submesh record comes first.
    std::size_t field; // offset in the record, within one submesh then one texture unit
    unsigned width;
    std::uint16_t in, want;
  } cases[] = {{16, 2, 0, 1},          {16, 2, 1, 1},           {16, 2, 0xFFFF, 0xFFFF},
               {48 + 0, 1, 0, 0x10},   {48 + 0, 1, 0x10, 0x10}, {48 + 0, 1, 0xFF, 0x10},
               {48 + 2, 2, 0, 0},      {48 + 2, 2, 50, 50},     {48 + 2, 2, 51, 1},
               {48 + 2, 2, 0xFFFF, 1}, {48 + 14, 2, 0, 1},      {48 + 14, 2, 1, 1},
               {48 + 14, 2, 0xFFFF, 1}};
  for (const auto& c : cases) {
    bytes in = buildSkin(wellFormedSkin(1, 1, 0, 0));
    // Skips the header: field 48 + 2 lands on byte 98, where 50 must stay and 51 must become 1.
    std::size_t at = 48 + c.field;
    if (c.width == 1) {
      in[at] = static_cast<std::uint8_t>(c.in);
    } else {
      put16(in, at, c.in);
    }
    inMemoryResult r = convert(in);
    unsigned got = c.width == 1 ? r.out.at(at) : get16(r.out, at);
    EXPECT_EQ(got, c.want) << "field " << c.field << " holding " << c.in;
  }
}

struct refusal {
  const char* name;
  std::uint64_t size;
  std::int32_t submeshes, offset, units;
  const char* says;
};
void PrintTo(const refusal& c, std::ostream* os) { *os << c.name; }

class SkinRefusals : public ::testing::TestWithParam<refusal> {};

TEST_P(SkinRefusals, AreRefusedWithAReason) {
  const refusal& c = GetParam();
  // Builds the head alone, at most 48 bytes, and passes the full size as a number, so the 2 GiB
  // case needs no buffer of that size.
  bytes head = buildSkin({static_cast<std::size_t>(std::min<std::uint64_t>(c.size, 48)),
                          c.submeshes, c.offset, c.units});
  conversionPlan plan = planSkin(head, c.size);
  EXPECT_NE(plan.error.find(c.says), std::string::npos) << plan.error;
}

// The sizes miss narrowly: 48 + 20 * 48 = 1008 and 48 + 19 * 48 + 2 * 24 = 1008, both over 1000.
// The huge counts would overflow 32-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    All, SkinRefusals,
    ::testing::Values(refusal{"OneByte", 1, 0, 0, 0, "too short: 1 bytes"},
                      refusal{"OneByteShort", 47, 0, 48, 0, "too short: 47 bytes"},
                      refusal{"NegativeOffset", 1000, 0, -1, 0, "offset -1 lies outside"},
                      refusal{"OffsetPastEnd", 1000, 0, 1001, 0, "offset 1001 lies outside"},
                      refusal{"SubmeshesPastEnd", 1000, 20, 48, 0, "run past the end"},
                      refusal{"TextureUnitsPastEnd", 1000, 19, 48, 2, "run past the end"},
                      refusal{"HugeCounts", 1000, INT_MAX, 48, INT_MAX, "run past the end"},
                      refusal{"RecordsAtEndOffset", 1000, 0, 1000, 1, "run past the end"},
                      refusal{"TwoGiB", std::uint64_t{1} << 31, 0, 48, 0, "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Skin, LimitsAcceptTheirBoundaries) {
  // 48 + 19 * 48 + 1 * 24 = 984 bytes of header and records.
  bytes head = buildSkin({48, 19, 48, 1});
  // Records may end exactly at the end of the file; one byte less must be refused.
  EXPECT_EQ(planSkin(head, 984).error, "");
  EXPECT_NE(planSkin(head, 983).error, "");
  // An offset equal to the file size is accepted while there are no records to place there.
  bytes empty = buildSkin({48, 0, 1000, 0});
  EXPECT_EQ(planSkin(empty, 1000).error, "");
}

} // namespace
} // namespace m2lk

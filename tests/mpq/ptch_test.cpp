// The patch applier over PTCH data built here field by field: COPY, and BSD0
// from known control triples, stored plain and RLE-packed, and the patches it
// must refuse.
#include "mpq/ptch.h"

#include "ptch_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using m2lk::mpq::applyPatch;
using namespace m2lk::fixture;

std::uint32_t u32(const bytes& in, std::size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | std::uint32_t{in[at + 3]} << 24;
}

bytes textOf(const std::string& text) { return bytes(text.begin(), text.end()); }

const bytes oldFile = textOf("The quick brown fox jumps over the lazy dog, twice over the dog.");
const bytes newFile = textOf("The quick red fox leaps over the lazy cat, twice over the dog!!");
// Copy 10 changed bytes, 4 new ones, skip 6 old, add 5, 5 new, back 3, and so on.
const std::vector<triple> controls = {{10, 4, 6}, {5, 5, -3}, {20, 0, 8}, {10, 9, 0}};

bytes bsd0(const bytes& body, bool packed) {
  return ptch(oldFile, newFile, "BSD0", packed ? rlePack(body) : body,
              static_cast<std::uint32_t>(0x44 + body.size()));
}

TEST(PatchApplier, CopyGivesItsDataAsTheNewFile) {
  const bytes patch = ptch(oldFile, newFile, "COPY", newFile, 0);
  bytes result;
  EXPECT_EQ(applyPatch(oldFile, patch, result), "");
  EXPECT_EQ(result, newFile);
  // Handed over, its own bytes become the result.
  bytes handed = patch;
  const std::uint8_t* storage = handed.data();
  result.clear();
  EXPECT_EQ(applyPatch(oldFile, std::move(handed), result), "");
  EXPECT_EQ(result, newFile);
  EXPECT_EQ(result.data(), storage);
}

TEST(PatchApplier, Bsd0StoredPlainAndRlePacked) {
  ASSERT_EQ(newFile.size(), 63u);
  const bytes body = bsdiff(oldFile, newFile, controls);
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "plain");
    const bytes patch = bsd0(body, packed);
    if (packed) {
      // The data block is mostly zeros, so the packing is a real one.
      EXPECT_LT(patch.size(), 0x44 + body.size());
    }
    bytes result;
    EXPECT_EQ(applyPatch(oldFile, patch, result), "");
    EXPECT_EQ(result, newFile);
  }
}

// The body is read from its RLE packing through a cursor per block, so a run
// may begin in one block and end in the next. A body whose zeros lie across
// the boundaries (header to control, control to data, data to extra) and at
// its end, packed with runs of many lengths, zeros as skips or as literals,
// the trailing zeros written or left implicit.
struct packedRun {
  std::size_t from, to; // in the unpacked body
  bool literal;
};

bytes packWith(const bytes& plain, std::size_t literalMost, std::size_t zerosMost,
               bool zerosAsLiterals, bool trailingImplicit, std::vector<packedRun>& runs) {
  bytes out = {0, 0, 0, 0};
  std::size_t end = plain.size();
  if (trailingImplicit) {
    while (end > 0 && plain[end - 1] == 0) --end;
  }
  for (std::size_t at = 0; at < end;) {
    std::size_t length = 0;
    const bool zeros = !zerosAsLiterals && plain[at] == 0;
    if (zeros) {
      while (at + length < end && length < zerosMost && plain[at + length] == 0) ++length;
      out.push_back(static_cast<std::uint8_t>(length - 1));
    } else {
      while (at + length < end && length < literalMost &&
             (zerosAsLiterals || plain[at + length] != 0))
        ++length;
      out.push_back(static_cast<std::uint8_t>(0x80 | (length - 1)));
      out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(at),
                 plain.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    runs.push_back({at, at + length, !zeros});
    at += length;
  }
  return out;
}

TEST(PatchApplier, Bsd0RunsThatSpanItsBlocks) {
  bytes before(300);
  for (std::size_t i = 0; i < before.size(); ++i) {
    before[i] = static_cast<std::uint8_t>(1 + (i * 7) % 250);
  }
  // 256 added (the first 8 as the old bytes: zero data), 40 extra (zeros at
  // both ends), then 20 added (the last 10 as the old bytes).
  bytes after(316);
  for (std::size_t i = 0; i < 256; ++i) {
    after[i] = i < 8 ? before[i] : static_cast<std::uint8_t>(before[i] ^ 0x55);
  }
  for (std::size_t i = 266; i < 286; ++i) {
    after[i] = static_cast<std::uint8_t>(i);
  }
  for (std::size_t i = 0; i < 20; ++i) {
    after[296 + i] = i < 10 ? static_cast<std::uint8_t>(before[256 + i] ^ 0x33) : before[256 + i];
  }
  // An add of 256 begins the control block with a zero byte; its last step
  // of 0 ends it with four.
  const bytes body = bsdiff(before, after, {{256, 40, 0}, {20, 0, 0}});
  const std::size_t dataAt = 32 + 24;
  const std::size_t extraAt = dataAt + 276;
  ASSERT_EQ(body.size(), extraAt + 40);
  const std::size_t boundaries[] = {32, dataAt, extraAt};
  for (const std::size_t b : boundaries) {
    ASSERT_EQ(body[b - 1], 0) << b;
    ASSERT_EQ(body[b], 0) << b;
  }
  ASSERT_EQ(body.back(), 0);

  // Which boundaries fell strictly inside a zero run and a literal run.
  std::array<std::array<bool, 2>, std::size(boundaries)> spanned{};
  int applied = 0;
  for (const std::size_t literalMost : {1, 3, 7, 64, 128}) {
    for (const std::size_t zerosMost : {1, 5, 128}) {
      for (const bool zerosAsLiterals : {false, true}) {
        for (const bool trailingImplicit : {false, true}) {
          SCOPED_TRACE(testing::Message() << "literals of " << literalMost << ", zeros of "
                                          << zerosMost << (zerosAsLiterals ? ", as literals" : "")
                                          << (trailingImplicit ? ", trailing implicit" : ""));
          std::vector<packedRun> runs;
          const bytes packed =
              packWith(body, literalMost, zerosMost, zerosAsLiterals, trailingImplicit, runs);
          // A packing no shorter than the body would read as a plain one.
          if (packed.size() >= body.size()) continue;
          ++applied;
          for (const packedRun& r : runs) {
            for (std::size_t k = 0; k < std::size(boundaries); ++k) {
              if (r.from < boundaries[k] && boundaries[k] < r.to) spanned[k][r.literal] = true;
            }
          }
          const bytes patch =
              ptch(before, after, "BSD0", packed, static_cast<std::uint32_t>(0x44 + body.size()));
          bytes result;
          EXPECT_EQ(applyPatch(before, patch, result), "");
          EXPECT_EQ(result, after);
        }
      }
    }
  }
  EXPECT_GE(applied, 12);
  for (std::size_t k = 0; k < std::size(boundaries); ++k) {
    EXPECT_TRUE(spanned[k][0]) << "no zero run across the boundary at " << boundaries[k];
    EXPECT_TRUE(spanned[k][1]) << "no literal run across the boundary at " << boundaries[k];
  }
}

TEST(PatchApplier, Bsd0OverAnEmptyFileIsAllExtra) {
  const bytes body = bsdiff({}, newFile, {{0, 63, 0}});
  bytes result;
  EXPECT_EQ(applyPatch({}, ptch({}, newFile, "BSD0", body, 0x44 + body.size()), result), "");
  EXPECT_EQ(result, newFile);
}

// MD5s of RFC 1321's test suite, written out rather than computed, so that
// a build whose MD5 is wrong (each face compiles nettle its own way) fails
// here rather than agree with itself: COPY patches from each text to the
// next, with these digests, apply, and refuse with one bit of one flipped.
struct knownDigest {
  const char* text;
  const char* md5;
};

const knownDigest knownDigests[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    // Longer than one 64-byte block.
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

bytes fromHex(const char* hex) {
  bytes out;
  for (; hex[0] && hex[1]; hex += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
  }
  return out;
}

TEST(PatchApplier, ChecksMd5sAgainstKnownDigests) {
  for (std::size_t i = 0; i + 1 < std::size(knownDigests); ++i) {
    const knownDigest& from = knownDigests[i];
    const knownDigest& to = knownDigests[i + 1];
    SCOPED_TRACE(std::string(from.text) + " -> " + to.text);
    const bytes before = textOf(from.text);
    const bytes after = textOf(to.text);
    bytes patch = ptch(before, after, "COPY", after, 0);
    const bytes beforeMd5 = fromHex(from.md5);
    const bytes afterMd5 = fromHex(to.md5);
    ASSERT_EQ(beforeMd5.size(), 16u);
    ASSERT_EQ(afterMd5.size(), 16u);
    std::copy(beforeMd5.begin(), beforeMd5.end(), patch.begin() + 0x18);
    std::copy(afterMd5.begin(), afterMd5.end(), patch.begin() + 0x28);
    bytes result;
    EXPECT_EQ(applyPatch(before, patch, result), "");
    EXPECT_EQ(result, after);
    for (const std::size_t at : {std::size_t{0x18 + 15}, std::size_t{0x28}}) {
      bytes flipped = patch;
      flipped[at] ^= 0x80;
      EXPECT_NE(applyPatch(before, flipped, result), "") << "a flipped bit at " << at;
      EXPECT_TRUE(result.empty());
    }
  }
}

struct refusal {
  const char* name;
  std::function<bytes()> patch;
  const char* words;
};

// Offsets in a BSD0 patch stored plain: the bsdiff header at 0x44.
constexpr std::size_t body = 0x44;
constexpr std::size_t control = body + 32;

bytes plainBsd0() { return bsd0(bsdiff(oldFile, newFile, controls), false); }

bytes withBodyEdit(const std::function<void(bytes&)>& edit) {
  bytes patch = plainBsd0();
  edit(patch);
  return patch;
}

const refusal refusals[] = {
    {"wrong signature", [] { return withBodyEdit([](bytes& p) { p[0] = 'X'; }); }, "PTCH"},
    {"no MD5_ block", [] { return withBodyEdit([](bytes& p) { p[0x10] = 'X'; }); }, "MD5_"},
    {"neither COPY nor BSD0", [] { return withBodyEdit([](bytes& p) { p[0x40] = 'X'; }); },
     "neither"},
    {"shorter than its header",
     [] {
       bytes p = plainBsd0();
       p.resize(0x40);
       return p;
     },
     "header"},
    {"XFRM size past the patch",
     [] {
       return withBodyEdit([](bytes& p) { set32(p, 0x3C, static_cast<std::uint32_t>(p.size())); });
     },
     "runs past"},
    {"before-size that lies", [] { return withBodyEdit([](bytes& p) { set32(p, 0x08, 62); }); },
     "patches a file of 62"},
    {"wrong before-MD5", [] { return withBodyEdit([](bytes& p) { p[0x18] ^= 1; }); }, "before-MD5"},
    {"wrong after-MD5", [] { return withBodyEdit([](bytes& p) { p[0x28] ^= 1; }); }, "after-MD5"},
    {"after-size over 2 GiB",
     [] { return withBodyEdit([](bytes& p) { set32(p, 0x0C, 0x80000001u); }); }, "over 2 GiB"},
    {"after-size not the bsdiff new size",
     [] { return withBodyEdit([](bytes& p) { set32(p, 0x0C, 64); }); }, "not its after-size"},
    {"no BSDIFF40", [] { return withBodyEdit([](bytes& p) { p[body] = 'X'; }); }, "BSDIFF40"},
    {"control block past the body",
     [] { return withBodyEdit([](bytes& p) { set32(p, body + 8, 0x1000); }); }, "run past"},
    {"result larger than its blocks make",
     [] {
       // Both sizes say 4000 bytes, from 63 bytes of data and extra.
       return withBodyEdit([](bytes& p) {
         set32(p, 0x0C, 4000);
         set32(p, body + 24, 4000);
       });
     },
     "larger than"},
    {"triple reading past the old file",
     [] { return withBodyEdit([](bytes& p) { set32(p, control + 8, 60); }); }, "past the old file"},
    {"triple stepping before the old file",
     [] { return withBodyEdit([](bytes& p) { set32(p, control + 8, 0x80000020u); }); },
     "past the old file"},
    {"triple adding past the new file",
     [] { return withBodyEdit([](bytes& p) { set32(p, control + 36, 30); }); }, "adds past"},
    {"triple copying past the extra block",
     [] { return withBodyEdit([](bytes& p) { set32(p, control + 40, 40); }); }, "copies past"},
    {"triples that make too little",
     [] { return withBodyEdit([](bytes& p) { set32(p, control + 40, 0); }); },
     "makes 54 of its 63"},
    {"truncated extra block",
     [] {
       bytes p = plainBsd0();
       p.erase(p.end() - 3, p.end());
       // The patch size and the XFRM size both agree with the shorter data,
       // so that it still reads as stored plain.
       set32(p, 0x04, static_cast<std::uint32_t>(p.size()));
       set32(p, 0x3C, static_cast<std::uint32_t>(p.size() - 0x44 + 12));
       return p;
     },
     "extra"},
    {"RLE literal past its data",
     [] {
       bytes p = bsd0(bsdiff(oldFile, newFile, controls), true);
       // A 128-byte literal with 2 bytes after it, and room for it in the
       // declared size.
       p.push_back(0xFF);
       p.push_back(1);
       p.push_back(2);
       set32(p, 0x04, u32(p, 0x04) + 200);
       set32(p, 0x3C, u32(p, 0x3C) + 3);
       return p;
     },
     "literal run past"},
    {"RLE size that its data cannot make",
     [] {
       bytes p = bsd0(bsdiff(oldFile, newFile, controls), true);
       set32(p, 0x04, 0x7FFFFFF0u);
       return p;
     },
     "cannot make"},
};

class PatchRefusal : public testing::TestWithParam<refusal> {};

TEST_P(PatchRefusal, IsRefusedInWordsWithNoResult) {
  const bytes patch = GetParam().patch();
  // Both forms: the patch lent, and the patch handed over.
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed over" : "lent");
    bytes result = {1, 2, 3};
    const std::string why =
        handed ? applyPatch(oldFile, bytes(patch), result) : applyPatch(oldFile, patch, result);
    EXPECT_NE(why.find(GetParam().words), std::string::npos) << why;
    EXPECT_TRUE(result.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Patches, PatchRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

} // namespace

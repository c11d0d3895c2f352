// Builds the data of incremental patch entries (PTCH) field by field: the
// header with the real MD5s of the file before and after, a COPY or BSD0
// transform, a bsdiff40 body from control triples, and its RLE packing. For
// the patch applier's and the chain reader's tests.
#pragma once

#include <cstdint>
#include <vector>

namespace m2lk::fixture {

using ptchBytes = std::vector<std::uint8_t>;

// The MD5 of `data` (nettle's).
ptchBytes md5Of(const ptchBytes& data);

void put32(ptchBytes& out, std::uint32_t value);
void put64(ptchBytes& out, std::uint64_t value);
void putTag(ptchBytes& out, const char* tag);
void set32(ptchBytes& out, std::size_t at, std::uint32_t value);

// A PTCH block: header, MD5_ with the real MD5s of `before` and `after`, and
// an XFRM block of `kind` holding `data`. `patchSize` is the header's patch
// size (for BSD0, 0x44 plus the unpacked body's size).
ptchBytes ptch(const ptchBytes& before, const ptchBytes& after, const char* kind,
               const ptchBytes& data, std::uint32_t patchSize);

// The header that an incremental patch entry's stored bytes begin with,
// before the patch (stored, or in sectors): its length (28), its flags
// (0x80000000, valid), and the size and MD5 of `patch`, the PTCH data.
ptchBytes patchEntryHeader(const ptchBytes& patch);

// A COPY patch from `before` to `after`.
ptchBytes copyPatch(const ptchBytes& before, const ptchBytes& after);

struct triple {
  std::uint32_t add;
  std::uint32_t extra;
  std::int32_t step;
};

// A bsdiff40 body from control triples: the data block holds each added
// byte less the old byte it lands on, so the result is `after`.
ptchBytes bsdiff(const ptchBytes& before, const ptchBytes& after,
                 const std::vector<triple>& control);

// The RLE layer: runs of zeros as skips, everything else as literals.
ptchBytes rlePack(const ptchBytes& plain);

// A BSD0 patch from `before` to `after` with these control triples, its
// body RLE-packed or stored plain.
ptchBytes bsd0Patch(const ptchBytes& before, const ptchBytes& after,
                    const std::vector<triple>& control, bool packed);

} // namespace m2lk::fixture

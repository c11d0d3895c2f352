#include "mpq/ptch.h"

#ifdef M2LK_HAVE_NETTLE
#include <nettle/md5.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace m2lk::mpq {
namespace {

using md5Digest = std::array<std::uint8_t, 16>;

#ifdef M2LK_HAVE_NETTLE
constexpr bool checksMd5 = true;

md5Digest md5Of(std::span<const std::uint8_t> bytes) {
  static_assert(MD5_DIGEST_SIZE == std::tuple_size_v<md5Digest>);
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, bytes.size(), bytes.data());
  md5Digest digest{};
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}
#else
// Built without nettle: no MD5, so applyPatch refuses every patch before it
// would need one, rather than apply a patch it cannot check.
constexpr bool checksMd5 = false;

md5Digest md5Of(std::span<const std::uint8_t>) { return {}; }
#endif

std::uint32_t u32At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

std::uint64_t u64At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{u32At(bytes, at)} | std::uint64_t{u32At(bytes, at + 4)} << 32;
}

bool tagAt(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// The PTCH header, the MD5_ block and the XFRM block's 12-byte header.
constexpr std::size_t headerSize = 0x44;
constexpr std::uint32_t md5BlockSize = 0x28;
constexpr std::size_t xfrmHeaderSize = 12;
// BSDIFF40, then the control block's, the data block's and the new file's sizes.
constexpr std::size_t bsdiffHeaderSize = 32;

// The RLE layer: after a 4-byte word, a byte with its top bit set copies
// (low 7 bits + 1) literal bytes, and one with it clear skips (byte + 1)
// zeros, into `size` bytes that start as zeros. Checked here in one walk that
// writes nothing; the body is then read through cursors (bodyCursor), never
// unpacked whole, since it is as large as the file.
std::string checkRle(std::span<const std::uint8_t> packed, std::size_t size) {
  if (packed.size() < 4) {
    return "its packed BSD0 data is shorter than its 4-byte lead word";
  }
  // One packed byte makes at most 128 bytes: a larger size is a lie.
  if (size > (packed.size() - 4) * 128) {
    return "its packed BSD0 data (" + std::to_string(packed.size()) + " bytes) cannot make the " +
           std::to_string(size) + " bytes it declares";
  }
  std::size_t at = 4;
  std::size_t to = 0;
  while (at < packed.size() && to < size) {
    const std::uint8_t code = packed[at++];
    const std::size_t run = std::size_t{code & 0x7Fu} + 1;
    if (code & 0x80u) {
      if (run > packed.size() - at || run > size - to) {
        return "its packed BSD0 data has a literal run past its end";
      }
      at += run;
    } else if (run > size - to) {
      return "its packed BSD0 data has a run of zeros past its end";
    }
    to += run;
  }
  return {};
}

// A sequential reader of the bsdiff40 body from an unpacked offset on: over
// the plain body, or over RLE-packed bytes checked by checkRle (where the
// bytes after the last run are zeros). Reads stay within the body's size,
// which the callers check first.
struct bodyCursor {
  std::span<const std::uint8_t> source;
  bool packed = false;
  std::size_t size = 0; // the unpacked body's size
  std::size_t at = 0;   // packed: the next code byte; plain: the offset
  std::size_t pos = 0;  // the unpacked offset
  std::size_t runLeft = 0;
  bool literal = false;

  // Gives the next `n` bytes as chunks to `take(const std::uint8_t* bytes,
  // std::size_t length)`, where `bytes` is null for a run of zeros.
  template <typename Take> void next(std::size_t n, Take&& take) {
    // No bytes: an empty block may have no storage at all.
    if (n == 0) return;
    if (!packed) {
      take(source.data() + at, n);
      at += n;
      pos += n;
      return;
    }
    while (n > 0) {
      if (runLeft == 0) {
        if (at < source.size()) {
          const std::uint8_t code = source[at++];
          runLeft = std::size_t{code & 0x7Fu} + 1;
          literal = (code & 0x80u) != 0;
        } else {
          runLeft = size - pos; // the zeros after the last run
          literal = false;
        }
      }
      const std::size_t length = std::min(runLeft, n);
      take(literal ? source.data() + at : nullptr, length);
      if (literal) at += length;
      runLeft -= length;
      pos += length;
      n -= length;
    }
  }

  void skip(std::size_t n) {
    next(n, [](const std::uint8_t*, std::size_t) {});
  }

  void read(std::span<std::uint8_t> into) {
    std::size_t to = 0;
    next(into.size(), [&](const std::uint8_t* bytes, std::size_t length) {
      if (bytes != nullptr) {
        std::memcpy(into.data() + to, bytes, length);
      } else {
        std::memset(into.data() + to, 0, length);
      }
      to += length;
    });
  }
};

bodyCursor cursorAt(std::span<const std::uint8_t> source, bool packed, std::size_t size,
                    std::size_t offset) {
  bodyCursor c;
  c.source = source;
  c.packed = packed;
  c.size = size;
  c.at = packed ? 4 : 0;
  c.skip(offset);
  return c;
}

// The bsdiff40 layer: for each control triple (add, extra, step), the sum of
// `add` data bytes and old bytes, then `extra` bytes of the extra block, then
// the old offset moved by the step (sign and magnitude). `source` is the body
// itself, or its RLE-packed bytes that make `bodySize` bytes.
std::string applyBsdiff(std::span<const std::uint8_t> base, std::span<const std::uint8_t> source,
                        bool packed, std::size_t bodySize, std::uint32_t afterSize,
                        std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, bsdiffHeaderSize> header{};
  if (bodySize >= bsdiffHeaderSize) {
    cursorAt(source, packed, bodySize, 0).read(header);
  }
  if (bodySize < bsdiffHeaderSize || !tagAt(header, 0, "BSDI") || !tagAt(header, 4, "FF40")) {
    return "its BSD0 data does not begin with BSDIFF40";
  }
  const std::uint64_t controlSize = u64At(header, 8);
  const std::uint64_t dataSize = u64At(header, 16);
  const std::uint64_t newSize = u64At(header, 24);
  const std::uint64_t room = bodySize - bsdiffHeaderSize;
  if (controlSize > room || dataSize > room - controlSize) {
    return "its BSD0 control and data blocks (" + std::to_string(controlSize) + " and " +
           std::to_string(dataSize) + " bytes) run past its " + std::to_string(room) + " bytes";
  }
  if (controlSize % 12 != 0) {
    return "its BSD0 control block (" + std::to_string(controlSize) +
           " bytes) is not a whole number of 12-byte triples";
  }
  const std::uint64_t extraSize = room - controlSize - dataSize;
  if (newSize != afterSize) {
    return "its BSD0 new size (" + std::to_string(newSize) + ") is not its after-size (" +
           std::to_string(afterSize) + ")";
  }
  // Every new byte comes from the data or the extra block.
  if (newSize > dataSize + extraSize) {
    return "its BSD0 result (" + std::to_string(newSize) + " bytes) is larger than its data and " +
           "extra blocks can make";
  }
  // One cursor per block, each read in order.
  const std::size_t controlAt = bsdiffHeaderSize;
  const std::size_t dataAt0 = controlAt + static_cast<std::size_t>(controlSize);
  const std::size_t extraAt0 = dataAt0 + static_cast<std::size_t>(dataSize);
  bodyCursor control = cursorAt(source, packed, bodySize, controlAt);
  bodyCursor data = cursorAt(source, packed, bodySize, dataAt0);
  bodyCursor extra = cursorAt(source, packed, bodySize, extraAt0);
  out.assign(newSize, 0);
  std::uint64_t to = 0;
  std::uint64_t dataAt = 0;
  std::uint64_t extraAt = 0;
  std::int64_t oldAt = 0;
  for (std::size_t triple = 0; triple < controlSize / 12; ++triple) {
    std::array<std::uint8_t, 12> words{};
    control.read(words);
    const std::uint32_t add = u32At(words, 0);
    const std::uint32_t extraLength = u32At(words, 4);
    const std::uint32_t step = u32At(words, 8);
    const auto which = [triple] { return "its BSD0 control triple " + std::to_string(triple); };
    if (add > newSize - to || add > dataSize - dataAt) {
      return which() + " adds past the new file or the data block";
    }
    if (oldAt < 0 || static_cast<std::uint64_t>(oldAt) > base.size() ||
        add > base.size() - static_cast<std::uint64_t>(oldAt)) {
      return which() + " reads past the old file";
    }
    std::uint8_t* into = out.data() + to;
    const std::uint8_t* old = base.data() + oldAt;
    data.next(add, [&](const std::uint8_t* bytes, std::size_t length) {
      if (bytes == nullptr) {
        std::memcpy(into, old, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) {
          into[i] = static_cast<std::uint8_t>(bytes[i] + old[i]);
        }
      }
      into += length;
      old += length;
    });
    to += add;
    dataAt += add;
    oldAt += add;
    if (extraLength > newSize - to || extraLength > extraSize - extraAt) {
      return which() + " copies past the new file or the extra block";
    }
    extra.read(std::span<std::uint8_t>(out.data() + to, extraLength));
    to += extraLength;
    extraAt += extraLength;
    const std::int64_t magnitude = step & 0x7FFFFFFFu;
    oldAt += (step & 0x80000000u) ? -magnitude : magnitude;
  }
  if (to != newSize) {
    return "its BSD0 control block makes " + std::to_string(to) + " of its " +
           std::to_string(newSize) + " bytes";
  }
  return {};
}

} // namespace

namespace {

// Both forms of applyPatch: `owned`, when given, holds the patch's bytes and
// may be taken for a COPY result.
std::string applyPatchTo(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
                         std::vector<std::uint8_t>* owned, std::vector<std::uint8_t>& result) {
  result.clear();
  if (!checksMd5) {
    return "this build cannot check a patch's MD5 (it was built without nettle), so it applies "
           "no patch";
  }
  if (patch.size() < headerSize) {
    return "the patch (" + std::to_string(patch.size()) + " bytes) is shorter than its " +
           std::to_string(headerSize) + "-byte header";
  }
  if (!tagAt(patch, 0, "PTCH")) {
    return "the patch does not begin with PTCH";
  }
  if (!tagAt(patch, 0x10, "MD5_") || u32At(patch, 0x14) != md5BlockSize) {
    return "the patch has no 40-byte MD5_ block after its header";
  }
  if (!tagAt(patch, 0x38, "XFRM")) {
    return "the patch has no XFRM block after its MD5_ block";
  }
  const std::uint32_t patchSize = u32At(patch, 0x04);
  const std::uint32_t beforeSize = u32At(patch, 0x08);
  const std::uint32_t afterSize = u32At(patch, 0x0C);
  const std::uint32_t xfrmSize = u32At(patch, 0x3C);
  if (afterSize > maxPatchedSize || patchSize > maxPatchedSize) {
    return "the patch declares a size over 2 GiB (" +
           std::to_string(std::max(afterSize, patchSize)) + " bytes)";
  }
  if (xfrmSize < xfrmHeaderSize || xfrmSize - xfrmHeaderSize > patch.size() - headerSize) {
    return "its XFRM block (" + std::to_string(xfrmSize) + " bytes) runs past the patch's " +
           std::to_string(patch.size()) + " bytes";
  }
  if (beforeSize != base.size()) {
    return "it patches a file of " + std::to_string(beforeSize) + " bytes, not " +
           std::to_string(base.size());
  }
  md5Digest before{};
  md5Digest after{};
  std::memcpy(before.data(), patch.data() + 0x18, before.size());
  std::memcpy(after.data(), patch.data() + 0x28, after.size());
  if (md5Of(base) != before) {
    return "the file's MD5 is not the patch's before-MD5";
  }
  const auto xfrm = patch.subspan(headerSize, xfrmSize - xfrmHeaderSize);
  std::vector<std::uint8_t> out;
  if (tagAt(patch, 0x40, "COPY")) {
    if (xfrm.size() != afterSize) {
      return "its COPY data (" + std::to_string(xfrm.size()) + " bytes) is not its after-size (" +
             std::to_string(afterSize) + ")";
    }
    if (owned != nullptr) {
      // The data is the new file: the patch's own bytes become it, its
      // header moved out from before them, rather than a second copy.
      out = std::move(*owned);
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(headerSize));
      out.resize(afterSize);
    } else {
      out.assign(xfrm.begin(), xfrm.end());
    }
  } else if (tagAt(patch, 0x40, "BSD0")) {
    if (patchSize < headerSize) {
      return "its patch size (" + std::to_string(patchSize) + ") is shorter than its header";
    }
    // Packed when its XFRM data is shorter than the body its patch size
    // declares; read in place either way.
    const bool packed = xfrm.size() < patchSize - headerSize;
    const std::size_t bodySize = packed ? patchSize - headerSize : xfrm.size();
    if (packed) {
      if (std::string why = checkRle(xfrm, bodySize); !why.empty()) {
        return why;
      }
    }
    if (std::string why = applyBsdiff(base, xfrm, packed, bodySize, afterSize, out); !why.empty()) {
      return why;
    }
  } else {
    return "its XFRM block is neither COPY nor BSD0";
  }
  if (out.size() != afterSize) {
    return "the result (" + std::to_string(out.size()) + " bytes) is not its after-size (" +
           std::to_string(afterSize) + ")";
  }
  if (md5Of(out) != after) {
    return "the result's MD5 is not the patch's after-MD5";
  }
  result = std::move(out);
  return {};
}

} // namespace

std::string applyPatch(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
                       std::vector<std::uint8_t>& result) {
  return applyPatchTo(base, patch, nullptr, result);
}

std::string applyPatch(std::span<const std::uint8_t> base, std::vector<std::uint8_t>&& patch,
                       std::vector<std::uint8_t>& result) {
  // Taken here, so that the patch's bytes are released (or become the
  // result) whatever happens.
  std::vector<std::uint8_t> owned = std::move(patch);
  return applyPatchTo(base, owned, &owned, result);
}

} // namespace m2lk::mpq

// Any bytes as a base file and a patch entry's PTCH data: refused with no
// result, or applied to a result of the patch's after-size. The input's
// first two bytes give the base's length; the patch's before-MD5 is set to
// the base's own, so that the COPY, RLE and bsdiff layers are reached.
#include "mpq/ptch.h"

#include <nettle/md5.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t baseSize = std::size_t{data[0]} | std::size_t{data[1]} << 8;
  if (baseSize > size - 2) baseSize = size - 2;
  const std::vector<std::uint8_t> base(data + 2, data + 2 + baseSize);
  std::vector<std::uint8_t> patch(data + 2 + baseSize, data + size);
  if (patch.size() >= 0x28) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, base.size(), base.data());
    md5_digest(&context, MD5_DIGEST_SIZE, patch.data() + 0x18);
  }
  std::vector<std::uint8_t> result = {1};
  const std::string why = m2lk::mpq::applyPatch(base, patch, result);
  const std::uint32_t afterSize =
      patch.size() >= 0x10 ? std::uint32_t{patch[0x0C]} | std::uint32_t{patch[0x0D]} << 8 |
                                 std::uint32_t{patch[0x0E]} << 16 | std::uint32_t{patch[0x0F]} << 24
                           : 0;
  if (why.empty() ? result.size() != afterSize : !result.empty()) {
    std::fprintf(stderr, "patch applier is wrong: %s, %zu bytes\n", why.c_str(), result.size());
    std::abort();
  }
  return 0;
}

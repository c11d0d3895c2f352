#include "ptch_builder.h"

#include <nettle/md5.h>

namespace m2lk::fixture {

ptchBytes md5Of(const ptchBytes& data) {
  md5_ctx context;
  md5_init(&context);
  md5_update(&context, data.size(), data.data());
  ptchBytes digest(MD5_DIGEST_SIZE);
  md5_digest(&context, digest.size(), digest.data());
  return digest;
}

void put32(ptchBytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void put64(ptchBytes& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

void putTag(ptchBytes& out, const char* tag) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(tag[i]));
  }
}

void set32(ptchBytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

ptchBytes ptch(const ptchBytes& before, const ptchBytes& after, const char* kind,
               const ptchBytes& data, std::uint32_t patchSize) {
  ptchBytes out;
  out.reserve(0x44 + data.size());
  putTag(out, "PTCH");
  put32(out, patchSize);
  put32(out, static_cast<std::uint32_t>(before.size()));
  put32(out, static_cast<std::uint32_t>(after.size()));
  putTag(out, "MD5_");
  put32(out, 0x28);
  const ptchBytes beforeMd5 = md5Of(before);
  const ptchBytes afterMd5 = md5Of(after);
  out.insert(out.end(), beforeMd5.begin(), beforeMd5.end());
  out.insert(out.end(), afterMd5.begin(), afterMd5.end());
  putTag(out, "XFRM");
  put32(out, static_cast<std::uint32_t>(12 + data.size()));
  putTag(out, kind);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

ptchBytes patchEntryHeader(const ptchBytes& patch) {
  ptchBytes out;
  put32(out, 28);
  put32(out, 0x80000000u);
  put32(out, static_cast<std::uint32_t>(patch.size()));
  const ptchBytes md5 = md5Of(patch);
  out.insert(out.end(), md5.begin(), md5.end());
  return out;
}

ptchBytes copyPatch(const ptchBytes& before, const ptchBytes& after) {
  return ptch(before, after, "COPY", after, static_cast<std::uint32_t>(0x44 + after.size()));
}

ptchBytes bsdiff(const ptchBytes& before, const ptchBytes& after,
                 const std::vector<triple>& control) {
  ptchBytes ctrl, data, extra;
  std::size_t to = 0;
  std::int64_t old = 0;
  for (const triple& t : control) {
    put32(ctrl, t.add);
    put32(ctrl, t.extra);
    put32(ctrl, t.step < 0 ? 0x80000000u | static_cast<std::uint32_t>(-t.step)
                           : static_cast<std::uint32_t>(t.step));
    for (std::uint32_t i = 0; i < t.add; ++i) {
      data.push_back(static_cast<std::uint8_t>(after.at(to + i) - before.at(old + i)));
    }
    to += t.add;
    old += t.add;
    extra.insert(extra.end(), after.begin() + to, after.begin() + to + t.extra);
    to += t.extra;
    old += t.step;
  }
  ptchBytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  put64(out, ctrl.size());
  put64(out, data.size());
  put64(out, after.size());
  out.insert(out.end(), ctrl.begin(), ctrl.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

ptchBytes rlePack(const ptchBytes& plain) {
  ptchBytes out;
  put32(out, static_cast<std::uint32_t>(plain.size()));
  std::size_t at = 0;
  while (at < plain.size()) {
    std::size_t run = 0;
    while (at + run < plain.size() && plain[at + run] == 0 && run < 128) {
      ++run;
    }
    if (run > 0) {
      out.push_back(static_cast<std::uint8_t>(run - 1));
      at += run;
      continue;
    }
    while (at + run < plain.size() && plain[at + run] != 0 && run < 128) {
      ++run;
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
    out.insert(out.end(), plain.begin() + at, plain.begin() + at + run);
    at += run;
  }
  return out;
}

ptchBytes bsd0Patch(const ptchBytes& before, const ptchBytes& after,
                    const std::vector<triple>& control, bool packed) {
  const ptchBytes body = bsdiff(before, after, control);
  return ptch(before, after, "BSD0", packed ? rlePack(body) : body,
              static_cast<std::uint32_t>(0x44 + body.size()));
}

} // namespace m2lk::fixture

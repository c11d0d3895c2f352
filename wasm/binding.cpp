// The WebAssembly face of the library: C functions over the in-memory
// interface of <m2lk/m2lk.h>, for the JavaScript wrapper in npm/.
//
// Numbers cross as 32-bit integers and doubles (sizes up to 2^53 are exact
// in a double, and a file the conversion takes is below 2 GiB). Text crosses
// as UTF-8 bytes with a length: every function that gives text back leaves
// it in one buffer of the module, valid until the next such call, and
// returns its address; m2lk_text_size() gives its length. The module runs on
// one thread, so one buffer serves every call.
#include <m2lk/m2lk.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#define M2LK_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {
std::string text;
// Where the caller puts a file's head for m2lk_converted_size and
// m2lk_layout_of: room for the longest, a model's 304-byte header.
std::uint8_t head[304];

std::span<const std::uint8_t> headOf(std::size_t size) {
  return std::span<const std::uint8_t>(head, size < sizeof head ? size : sizeof head);
}

m2lk::fileType typeOf(int type) { return type == 0 ? m2lk::fileType::model : m2lk::fileType::skin; }

const char* keep(std::string s) {
  text = std::move(s);
  return text.c_str();
}
} // namespace

M2LK_EXPORT const char* m2lk_version() { return keep(m2lk::version()); }

M2LK_EXPORT const char* m2lk_text() { return text.c_str(); }

M2LK_EXPORT std::size_t m2lk_text_size() { return text.size(); }

M2LK_EXPORT std::uint8_t* m2lk_head() { return head; }

M2LK_EXPORT std::size_t m2lk_head_size(int type) { return m2lk::headSize(typeOf(type)); }

// The layout of a model whose first `size` bytes (up to 8 are read) are in
// the head buffer, as the enumerator's position in m2lk::modelLayout.
M2LK_EXPORT int m2lk_layout_of(std::size_t size) {
  return static_cast<int>(m2lk::layoutOf(headOf(size)));
}

M2LK_EXPORT int m2lk_converts_companion_skins(int layout) {
  return m2lk::convertsCompanionSkins(static_cast<m2lk::modelLayout>(layout));
}

// The converted size of a file of fileSize bytes whose first `size` bytes
// are in the head buffer; -1 when it is refused, with the reason as text.
M2LK_EXPORT double m2lk_converted_size(int type, std::size_t size, double fileSize) {
  m2lk::sizeResult r =
      m2lk::convertedSize(typeOf(type), headOf(size), static_cast<std::uint64_t>(fileSize));
  keep(r.reason);
  return r.reason.empty() ? static_cast<double>(r.size) : -1;
}

// Converts the input in the first inputSize bytes of the bufferSize bytes
// at `buffer`, in place; 1 when converted, 0 when refused, with the reason
// as text.
M2LK_EXPORT int m2lk_convert_in_place(int type, std::uint8_t* buffer, std::size_t bufferSize,
                                      double inputSize) {
  keep(m2lk::convertInPlace(typeOf(type), std::span<std::uint8_t>(buffer, bufferSize),
                            static_cast<std::uint64_t>(inputSize)));
  return text.empty();
}

// The output name of the `size` bytes of name at `name`, as text.
M2LK_EXPORT const char* m2lk_output_name(const char* name, std::size_t size) {
  return keep(m2lk::outputPath(std::string(name, size)));
}

// Companion name number `index` (0 to 3) of a model name, as text.
M2LK_EXPORT const char* m2lk_companion_name(const char* name, std::size_t size, int index) {
  return keep(m2lk::companionNames(std::string(name, size))[static_cast<std::size_t>(index & 3)]);
}

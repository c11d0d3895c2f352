#include "common/native_path.h"

#ifdef _WIN32
#include <windows.h>

namespace m2lk {

namespace {
// CreateDirectory stops 12 characters short of MAX_PATH (room for an 8.3
// name); below that every call takes the path as it is.
constexpr std::size_t kClassicLimit = MAX_PATH - 12;
} // namespace

std::wstring nativePath(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  if (wide.size() < kClassicLimit || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  // The prefix turns off the system's own clean-up of a path (relative
  // parts, "." and "..", forward slashes), so it is done here first.
  DWORD len = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (len == 0) return wide;
  std::wstring full(len, L'\0');
  len = GetFullPathNameW(wide.c_str(), len, full.data(), nullptr);
  full.resize(len);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string fromNative(const wchar_t* name) {
  int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string utf8(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

} // namespace m2lk
#endif

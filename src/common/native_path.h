// Paths as the platform takes them.
//
// Inside the program a path is a narrow string of UTF-8 bytes. On Windows
// every path goes through nativePath on its way to the system, so that
// opening, creating, renaming, deleting and listing all agree on which paths
// exist, whatever their length.
#pragma once

#include <string>

namespace m2lk {

#ifdef _WIN32
// UTF-8 to UTF-16. A path too long for the classic 260-character limit is
// made absolute and given the \\?\ prefix, which lifts the limit.
std::wstring nativePath(const std::string& path);

// UTF-16 from the system (a name in a directory listing) to UTF-8.
std::string fromNative(const wchar_t* name);
#endif

} // namespace m2lk

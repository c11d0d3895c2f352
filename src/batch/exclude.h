// What the walk leaves out: --exclude PATTERN, as rsync reads its patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace m2lk::batch {

// Whether `text` matches the glob `pattern`: `*` any run of characters but
// '/', `**` any run at all, `?` one character but '/', `[...]` one of a set
// (ranges a-z, `!` or `^` first for its complement, `]` first for itself),
// `\` before a character for that character itself. Letters match in their
// own case only.
bool globMatch(std::string_view pattern, std::string_view text);

struct excludeRules {
  std::vector<std::string> patterns;
};

// Whether a file or a folder is left out: its name matches a pattern that
// holds no '/', or its path below its PATH (`below`, with '/' between names)
// matches one that does. A pattern's leading '/' anchors it at the PATH;
// without one it may match the end of the path at any folder. A trailing
// '/' makes a pattern match folders only.
bool isExcluded(const excludeRules& rules, std::string_view below, bool isFolder);

// Whether the file at `below` (its path below its PATH, '/' between names)
// is left out, itself or by a folder on the way to it, which the walk would
// never enter.
bool isExcludedOnTheWay(const excludeRules& rules, std::string_view below);

} // namespace m2lk::batch

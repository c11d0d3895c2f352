#include "batch/exclude.h"

namespace m2lk::batch {

namespace {

// The set at the start of `p` ("[...]"): whether `c` is in it, and where the
// pattern goes on after it; `end` is 0 when the set is not closed, and the
// '[' is then taken as itself.
bool inSet(std::string_view p, char c, std::size_t& end) {
  std::size_t i = 1;
  bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool found = false;
  for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
    ++i;
  }
  if (i >= p.size()) {
    end = 0;
    return false;
  }
  end = i + 1;
  return found != negate;
}

bool match(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p[0] == '*') {
      bool any = p.size() > 1 && p[1] == '*';
      std::string_view rest = p.substr(any ? 2 : 1);
      // Try every place the rest could start, shortest run first.
      for (std::size_t n = 0;; ++n) {
        if (match(rest, t.substr(n))) return true;
        if (n == t.size() || (!any && t[n] == '/')) return false;
      }
    }
    if (t.empty()) return false;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
      p.remove_prefix(1);
    } else if (p[0] == '[') {
      std::size_t end;
      bool in = inSet(p, t[0], end);
      if (end == 0) {
        if (t[0] != '[') return false;
        p.remove_prefix(1);
      } else {
        if (!in || t[0] == '/') return false;
        p.remove_prefix(end);
      }
    } else {
      if (p[0] == '\\' && p.size() > 1) p.remove_prefix(1);
      if (p[0] != t[0]) return false;
      p.remove_prefix(1);
    }
    t.remove_prefix(1);
  }
  return t.empty();
}

} // namespace

bool globMatch(std::string_view pattern, std::string_view text) { return match(pattern, text); }

bool isExcluded(const excludeRules& rules, std::string_view below, bool isFolder) {
  for (std::string_view p : rules.patterns) {
    if (!p.empty() && p.back() == '/') {
      if (!isFolder) continue;
      p.remove_suffix(1);
    }
    if (p.find('/') == std::string_view::npos) {
      std::size_t slash = below.rfind('/');
      if (globMatch(p, slash == std::string_view::npos ? below : below.substr(slash + 1)))
        return true;
      continue;
    }
    if (p.front() == '/') {
      if (globMatch(p.substr(1), below)) return true;
      continue;
    }
    // Unanchored: the whole path, or its end after any '/'.
    if (globMatch(p, below)) return true;
    for (std::size_t at = below.find('/'); at != std::string_view::npos;
         at = below.find('/', at + 1))
      if (globMatch(p, below.substr(at + 1))) return true;
  }
  return false;
}

bool isExcludedOnTheWay(const excludeRules& rules, std::string_view below) {
  for (std::size_t cut = below.find('/'); cut != std::string_view::npos;
       cut = below.find('/', cut + 1))
    if (isExcluded(rules, below.substr(0, cut), true)) return true;
  return isExcluded(rules, below, false);
}

} // namespace m2lk::batch

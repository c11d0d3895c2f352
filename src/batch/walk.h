// The walk of a folder tree for models.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace m2lk::batch {

// A model's name ends in ".m2", in any case of the letters. Outputs end in
// "_lk", so they are never taken.
bool isModelName(std::string_view name);

// `dir` and `name` joined with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);

struct walkEvents {
  std::function<void(const std::string& path)> model;
  std::function<void(const std::string& path, const std::string& reason)> error;
};

// Reports every model below `root`, folder by folder, each folder's entries
// in name order. A model is a regular file or a symlink to one; a symlink to
// a folder is not followed, so a tree with a symlink loop ends. A folder
// that cannot be listed is reported and the walk goes on.
void walkTree(const std::string& root, const walkEvents& events);

} // namespace m2lk::batch

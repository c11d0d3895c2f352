// The skin conversion on files: the file layer with the skin's rules.
#include "common/convert_file.h"
#include "skin/skin.h"

namespace m2lk {

outcome fixSkinFile(const std::string& path) { return convertFile(path, skinFile); }

} // namespace m2lk

// The model conversion on files: the file layer with the model's rules.
#include "common/convert_file.h"
#include "model/model.h"

namespace m2lk {

outcome fixM2File(const std::string& path) { return convertFile(path, modelFile); }

} // namespace m2lk

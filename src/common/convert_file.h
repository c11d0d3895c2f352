#pragma once

#include "common/outcome.h"

#include <string>

namespace m2lk {

// Converts the file at `path` to its output path by the rules of `kind`:
// opens it, reads the head, lets the kind check it, reads the rest into one
// buffer of the converted size, converts it there, closes the input and
// writes the result atomically. Nothing is written unless every step before
// the write succeeds, and the input is only ever opened for reading.
outcome convertFile(const std::string& path, const fileKind& kind);

} // namespace m2lk

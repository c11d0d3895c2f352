// Independent statements of what a converted file must be, used by the unit
// tests and the fuzz targets alike. Each returns an empty string when `out`
// is the lk layout of `in`, else what differs.
#pragma once

#include "fixture.h"

#include <string>

namespace m2lk::fixture {

std::string lkModelMismatch(const bytes& in, const bytes& out);
std::string lkSkinMismatch(const bytes& in, const bytes& out);

} // namespace m2lk::fixture

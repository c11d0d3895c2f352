// The per-file report of --json: one JSON object a line. Only written,
// never parsed.
#pragma once

#include <string>
#include <string_view>

namespace m2lk::batch {

// Appends `text` as a JSON string, quotes included. Valid UTF-8 is kept as
// it is, with '"', '\' and control characters escaped. A byte that is not
// part of valid UTF-8 (a file name on a system that takes any bytes) becomes
// the escape of a lone low surrogate, U+DC00 plus the byte ("\udc80" to
// "\udcff"), as Python's "surrogateescape" error handler writes it, so that
// the original bytes can be recovered; valid UTF-8 never yields such a code
// point, since surrogates are not encodable in it.
void appendJsonString(std::string& out, std::string_view text);

} // namespace m2lk::batch

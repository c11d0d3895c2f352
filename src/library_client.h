// The library's client reader, shared by its in-memory part (the core's
// library_client.cpp) and its part on files (library_client_files.cpp): a
// chain opened, with how its files are read.
#pragma once

#include <m2lk/m2lk.h>

#include "mpq/chain.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace m2lk {

struct clientState {
  mpq::clientChain chain;
  mpq::chainRead read; // reads any of chain.files, from any thread
  // What the reads need kept (the files open), let go with the state.
  std::shared_ptr<void> keep;
  // clientNames' strings: the chain holds its names as one run of bytes,
  // and the API gives a vector of strings, made on its first call (once,
  // whichever thread asks) and kept while the state is.
  mutable std::once_flag namesMade;
  mutable std::vector<std::string> names;
};

// Opens `chain` (its files, named as the face names them, and their order)
// of files of `sizes` bytes, read through `read`, whose state `keep` holds.
gameClient openChainWith(mpq::clientChain chain, std::vector<std::uint64_t> sizes,
                         mpq::chainRead read, std::shared_ptr<void> keep);

// The chain of a Data folder's files (their paths below it), as orderChain
// makes it; a reason in `refused` when there is none.
mpq::clientChain chainOfFolder(std::span<const std::string> files, std::string_view locale,
                               std::string& chosen, std::string& refused);

} // namespace m2lk

// A tree test whose files are entries of an archive: each written below
// tree/ and given as an entry that copies it (or, with `source`, converts
// it), as the batch program gives its inputs to writeArchive.
#pragma once

#include "fixture.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <string>

namespace m2lk::testing {

class archiveTreeTest : public treeTest {
public:
  using treeTest::at;
  using treeTest::pathOf;

  archiveEntry file(const std::string& name, const fixture::bytes& b,
                    entrySource source = entrySource::copy) {
    write("tree/" + name, b);
    return {name, source, at("tree/" + name), {}};
  }
};

} // namespace m2lk::testing

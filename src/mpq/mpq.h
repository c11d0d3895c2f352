// The MPQ archive format, by concern: the records and limits (format.h),
// the name hashing and the keys (keys.h), the names and the layout of an
// archive and its header, tables and (listfile) (layout.h), and carrying an
// older archive's entries over, re-keyed where their key is bound to their
// place (carry.h), and the one assembly every writer walks (assembly.h).
// The reader of older archives is read.h, the compression
// compress.h, an entry's content from its stored bytes unpack.h.
#pragma once

#include "mpq/assembly.h"
#include "mpq/carry.h"
#include "mpq/format.h"
#include "mpq/keys.h"
#include "mpq/layout.h"

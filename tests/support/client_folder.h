// Builds a game client's Data folder from a description: archives in the
// client's chain order, each made field by field (hand_archive), holding
// full copies, deletion markers and incremental patch entries (COPY and
// BSD0) of game names, packed with zlib or bzip2, stored plain or as a
// single unit, encrypted (with or without the fix key). With it, per game
// name, what a reader of the chain must give: the bytes, or that the name
// is deleted, absent, or cannot be read.
//
// For the chain reader's tests (beside StormLib's own reading of the same
// chain) and for the benchmarks' folders (m2lk-client-fixture).
#pragma once

#include "fixture.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::fixture {

// The tables an archive carries: the classic hash and block tables, HET and
// BET beside them, or HET and BET alone.
enum class clientTables : std::uint8_t { classic, hetBetAndClassic, hetBetOnly };

// How an entry's bytes are stored: as they are, in sectors compressed with
// zlib (0x02) or bzip2 (0x10), as one zlib-compressed unit, or in sectors
// marked with a compression method no reader knows (0x04).
enum class clientPacking : std::uint8_t { plain, zlib, bzip2, singleUnit, unknownMethod };

// What an entry is: a full copy of the name, a deletion marker, or an
// incremental patch of the chain's bytes before it into `content`: COPY,
// BSD0 stored plain, or BSD0 RLE-packed.
enum class clientEntryKind : std::uint8_t { full, deletion, copyPatch, bsd0Patch, bsd0Packed };

struct clientEntry {
  std::string name; // the game name, without its archive's prefix
  clientEntryKind kind = clientEntryKind::full;
  bytes content; // the file; for a patch, the file after it
  clientPacking packing = clientPacking::zlib;
  bool encrypted = false;
  bool fixKey = false;      // with `encrypted`
  bool listed = true;       // in the (listfile)
  bool wrongBefore = false; // a patch whose before-MD5 is not of the bytes it patches
};

// An entry of `name`, of `kind`, whose content (for a patch, the file after
// it) is `content`, stored with `packing`; not encrypted, and listed.
clientEntry clientEntryOf(std::string name, bytes content,
                          clientEntryKind kind = clientEntryKind::full,
                          clientPacking packing = clientPacking::zlib);

// One place of the chain: an archive file (below Data, '/' between folders)
// and the prefix its names of this place carry ("base\", "enUS\", or none).
// Two places of one file (an early update's base and locale groups) make
// one archive; the first place of a file gives its format.
struct clientLayer {
  std::string file;
  std::string prefix;
  std::vector<clientEntry> entries;
  clientTables tables = clientTables::classic;
  std::uint16_t shift = 3;   // sectors of 512 << shift bytes
  bool damagedTable = false; // its block table placed past the file's end
};

struct clientFolderPlan {
  std::vector<clientLayer> layers; // in the chain's order: a later one wins
  // Files that are no archives (component.wow-enUS.txt), below Data.
  std::map<std::string, bytes> others;
  // The bytes of game names held by archives before the first layer, not
  // built here: what the layers' patches patch. So that a long chain is
  // built an archive at a time.
  std::map<std::string, bytes> earlier;
};

// How a name came to be what it is, for choosing the names of a mechanism.
enum clientMechanism : std::uint32_t {
  viaBase = 1u << 0,      // a full copy in the first archive that holds it
  viaLaterBase = 1u << 1, // a full copy in a later archive over an earlier one
  viaCopy = 1u << 2,
  viaBsd0 = 1u << 3,
  viaBsd0Packed = 1u << 4,
  viaChainedPatches = 1u << 5, // two patches or more over one full copy
  viaDeletion = 1u << 6,
  viaHetBetOnly = 1u << 7, // an entry of an archive with HET and BET alone
  viaHetBet = 1u << 8,     // an entry of an archive with HET and BET beside classic tables
  viaBzip2 = 1u << 9,
  viaEncrypted = 1u << 10,
  viaFixKey = 1u << 11,
  viaSingleUnit = 1u << 12,
  viaPrefix = 1u << 13, // an entry under a prefix of an early update
  viaLocale = 1u << 14, // an entry of the locale group (below the locale folder, or its prefix)
  viaUnknownMethod = 1u << 15,
  viaWrongBefore = 1u << 16,
  viaPlain = 1u << 17,
};

enum class clientOutcome : std::uint8_t { bytes, deleted, absent, unreadable };
struct clientExpected {
  clientOutcome outcome = clientOutcome::absent;
  bytes content;                // with outcome bytes
  std::string spelled;          // the name as the latest archive's entry spells it
  std::uint32_t mechanisms = 0; // clientMechanism bits of every entry that made it
  std::size_t lastLayer = 0;    // the latest layer with an entry of it
};

struct clientFolder {
  std::map<std::string, bytes> files; // path below Data -> bytes, archives and others
  // The chain's places as the description gives them: each layer's file and
  // prefix, in order.
  std::vector<std::pair<std::string, std::string>> chain;
  // The archives with HET and BET tables alone.
  std::set<std::string> hetBetOnly;
  // By the name in ASCII lower case.
  std::map<std::string, clientExpected> expected;
  // What a reader must give for `name` (in any case): absent when no entry names it.
  clientExpected expect(std::string_view name) const;
  // The names (as spelled) whose history holds every bit of `mechanisms`.
  std::vector<std::string> namesWith(std::uint32_t mechanisms) const;
};

// Builds the folder; throws std::invalid_argument for a description it
// cannot make (a patch over no bytes or an encrypted one, a packing that
// does not shrink where it must).
clientFolder buildClientFolder(const clientFolderPlan& plan);

// Writes every file below `data` (made with its folders); whether all were written.
bool writeClientFolder(const std::string& data, const clientFolder& folder);

// A client folder with every mechanism above: the base archives (world,
// art, expansion1 to expansion3), an early update with the prefixes
// "base\" and "enUS\" (13164), enUS/locale-enUS.MPQ, the updates of both namings
// (15211, 15354) and component.wow-enUS.txt. The names of refusals (an
// unknown compression method, a wrong before-MD5) are in it when `refusals`;
// expansion3.MPQ has HET and BET tables alone when `hetBetOnly`, else
// beside classic ones.
clientFolderPlan sampleClientFolder(bool refusals = true, bool hetBetOnly = true);

// The game name in ASCII lower case, the key of clientFolder::expected.
std::string lowerName(std::string_view name);

} // namespace m2lk::fixture

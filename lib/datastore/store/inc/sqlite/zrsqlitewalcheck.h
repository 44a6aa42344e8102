#pragma once
// ZrSqliteWalCheck: reads a SQLite write-ahead log ("-wal" beside a closed
// database) the way SQLite's recovery does, to find damage that recovery
// would pass over in silence. Recovery keeps the frames up to the first one
// whose salts or cumulative checksum do not match, and quietly drops all
// that follow, committed transactions included; a log whose header does not
// check is dropped whole. A torn tail after a crash looks the same, so only
// a committed transaction that would be dropped counts as damage: a frame
// after the break that carries the log's salts, checks against the frame
// before it, and ends a transaction (its "database size" field is set).
//
// Layout (all fields big-endian, 32 bits): the log header is 32 bytes
// (magic, format version, page size, checkpoint sequence, two salts, two
// checksum words over its first 24 bytes); each frame is a 24-byte header
// (page number, database size for a commit frame else 0, the two salts,
// two checksum words over its first 8 bytes and the page, continued from
// the previous frame's or the log header's) and the page.
//
// Reads the file only; one object per call, any thread.

#include <cstdint>
#include <string>

class ZrSqliteWalCheck {
 public:
  ZrSqliteWalCheck() = delete;

  // What is wrong with the log at path ("" when recovery drops no committed
  // transaction, or when the file cannot be read). pageSize is the
  // database's, used when the log header's own does not check.
  static std::wstring inspect(const std::wstring& path, uint32_t pageSize);
};

#pragma once
// ZrMigrationSpace: the room check the schema drivers of the cache and volume
// databases make before a migration. A migration writes a second copy of the
// database beside the first, so it needs free space of kRoomFactor times the
// size of the database directory. A disk whose free space cannot be learnt
// is not taken for a full one: check answers kUnknown and the caller goes on
// after a warning. When there is no room, the caller ends the process with
// exitForLackOfSpace.
//
// The free-space query is platform code (zrmigrationspace_posix.cpp).
//
// Thread safety: no state; any thread may call.

#include <cstdint>
#include <string>

class ZrLogger;

class ZrMigrationSpace {
 public:
  // getDiskFreeSpace when the system cannot say.
  static constexpr int64_t kFreeSpaceUnknown = -1;
  // getDirectorySize of an empty path.
  static constexpr int64_t kEmptyPath = -3;
  // getDirectorySize when a directory of the tree cannot be read.
  static constexpr int64_t kUnreadableDirectory = -4;
  // Free space needed, in multiples of the database directory's size.
  static constexpr int64_t kRoomFactor = 3;
  // Exit code of a process that stops for lack of room (EX_TEMPFAIL: the
  // user may free space and try again).
  static constexpr int kNoRoomExitCode = 75;

  enum class Room { kEnough, kTooLittle, kUnknown };

  struct Check {
    Room room;
    // kRoomFactor times the directory's size (0 when unknown).
    int64_t needed;
    // Free bytes, or kFreeSpaceUnknown.
    int64_t available;
  };

  // Free bytes available to this process on the file system that holds the
  // path, or kFreeSpaceUnknown.
  static int64_t getDiskFreeSpace(const std::wstring& directory);
  // Total bytes of the files below the directory, recursively (symbolic
  // links count as themselves and are not followed); kEmptyPath or
  // kUnreadableDirectory.
  static int64_t getDirectorySize(const std::wstring& directory);

  // Whether the disk of directory has room to migrate it. Unknown free space
  // or size is logged as a warning through log and answers kUnknown.
  static Check check(const std::wstring& directory, ZrLogger* log);

  // Logs "Not enough free disk space left on the drive. Need at least "
  // with the needed byte count through log, then ends the process with
  // kNoRoomExitCode.
  [[noreturn]] static void exitForLackOfSpace(int64_t needed, ZrLogger* log);

  ZrMigrationSpace() = delete;
};

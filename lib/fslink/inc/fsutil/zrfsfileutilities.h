#pragma once
// ZrFsFileUtilities: the one way the sync engine reaches a local file. The
// engine holds ZrFsFilePath values (a volume alias and a path below the
// volume's root) and stats, moves, copies, creates and removes through the
// path operations here, which tell a volume that is not mounted apart from
// a missing file, so that records of files on a removable drive are kept
// rather than taken for deleted. Beside them, helpers on full local paths
// read and set the attributes the engine keeps in Windows form, set a
// file's modification time and expand a path to its form on disk.
//
// Results. The path operations (statFsPath, moveFsPath, copyFsPath,
// mkdirFsPath, rmdirFsPath, unlinkFsPath) return codes of the shared result
// space (platform/zrerrors.h), with one rule everywhere: a missing drive is
// kDriveNotMounted (6): 55 (no such device) always, and 2 or 3 when a
// volume of the operation turns out not to be mounted. lstatFsPath and the
// other helpers return a ZrFsStatus (4 for a drive that is not mounted).
// Nothing throws; every failure is logged where it is found.
//
// Attributes on Linux (the Windows bits the engine stores in "nw_at" and
// the datastore in "w_at"): directory (0x10) from the mode; read-only (0x1)
// is a file without the owner's write bit (a folder's write bit is never
// taken away: on Linux that would keep its own files out); hidden (0x2) is
// a name starting with "."; system (0x4), and hidden on a name without the
// dot, are kept in the user extended attribute kAttributesXattr where the
// file system keeps user attributes. A regular file with none of these is
// "normal" (0x80). Symbolic links are never followed: a link is a reparse
// point (0x400), which the engine does not sync. Encryption (0x4000) and
// compression (0x800) have no counterpart: encryptFile, decryptFile and
// compressFile change nothing and report that.
//
// Loggers: "fs.fileutilities" (attributes, stat translation, the helpers),
// "fs.sync.filestat" (the stat of a path) and "fs.fileop" (moves, copies,
// folders).
//
// Thread safety: no state; any thread (in practice the "fs" pool). The
// calls are synchronous on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fsevent/zrfsstatus.h"

class ZrDatastoreObject;
class ZrFileStat;
class ZrFsChangeNotice;
class ZrFsDb;
class ZrFsDiskManager;
class ZrFsFilePath;
class ZrFsInfo;

class ZrFsFileUtilities {
 public:
  // The code of the path operations for a drive that is not mounted.
  static constexpr int kDriveNotMounted = 6;

  // Windows attribute bits.
  static constexpr uint32_t kAttributeReadOnly = 0x1;
  static constexpr uint32_t kAttributeHidden = 0x2;
  static constexpr uint32_t kAttributeSystem = 0x4;
  static constexpr uint32_t kAttributeDirectory = 0x10;
  static constexpr uint32_t kAttributeArchive = 0x20;
  static constexpr uint32_t kAttributeNormal = 0x80;
  static constexpr uint32_t kAttributeReparsePoint = 0x400;
  static constexpr uint32_t kAttributeCompressed = 0x800;
  static constexpr uint32_t kAttributeNotContentIndexed = 0x2000;
  static constexpr uint32_t kAttributeEncrypted = 0x4000;
  // The bits a file's attributes may be set to, with and without read-only.
  static constexpr uint32_t kSettableAttributes = 0x31A7;
  static constexpr uint32_t kSettableWithoutReadOnly = 0x31A6;
  // The bits applyDatastoreAttributes takes from the datastore.
  static constexpr uint32_t kDatastoreAttributes = 0x6887;
  // The user extended attribute holding the bits without another home on
  // Linux (system, and hidden on a name without a leading dot), as the
  // decimal text of those bits.
  static constexpr char kAttributesXattr[] = "user.nimbulark.attributes";

  // moveFsPath flags (MOVEFILE_* values). Moves across file systems always
  // copy; the write-through flag is implied (a moved copy is synced).
  static constexpr uint32_t kMoveReplaceExisting = 0x1;
  static constexpr uint32_t kMoveCopyAllowed = 0x2;
  static constexpr uint32_t kMoveWriteThrough = 0x8;

  // The text of a ZrFsStatus in log lines ("OK" ... "ERROR", "OTHER").
  static const wchar_t* statusName(int status);

  // ---- Path operations (a null disk manager is the process's) ----

  // The status of the item itself (a link is not followed) with the
  // attributes above: 0, or a code (6 for a drive not mounted).
  static int statFsPath(const ZrFsFilePath& path, ZrFileStat& stat, ZrFsDiskManager* disks = nullptr);
  // The engine's record of the item: 0 filled, 2 (EXCLUDED) when the item
  // is not one the engine syncs, 4 for a drive not mounted, 1 otherwise.
  static ZrFsStatus lstatFsPath(const ZrFsFilePath& path, ZrFsInfo& info, ZrFsDiskManager* disks = nullptr);
  // The same, with the status it was made from (its times to the
  // nanosecond, which the record keeps in whole seconds).
  static ZrFsStatus lstatFsPath(const ZrFsFilePath& path, ZrFsInfo& info, ZrFileStat& stat,
                                ZrFsDiskManager* disks = nullptr);
  // Fills info from a stat of path; false when the item is refused (not a
  // regular file or folder, a reparse point) or has no canonical path.
  static bool translateFileStat(const ZrFsFilePath& path, const ZrFileStat& stat, ZrFsInfo& info,
                                ZrFsDiskManager* disks = nullptr);
  // The canonical full path: 0; 4 when the volume is not mounted, 5 when it
  // is. The context, when not empty, is named in the log line.
  static ZrFsStatus getCanonicalPathStatus(std::wstring& out, const ZrFsFilePath& path, const std::wstring& context,
                                           ZrFsDiskManager* disks = nullptr);
  // getCanonicalPathStatus in the order the engine's callers use.
  static ZrFsStatus getCanonicalPath(const ZrFsFilePath& path, std::wstring& out, const std::wstring& location,
                                     ZrFsDiskManager* disks = nullptr) {
    return getCanonicalPathStatus(out, path, location, disks);
  }
  // The entry of directory whose file index (inode, on the directory's own
  // file system) is fileIndex; false when there is none.
  static bool findByFileIndex(const ZrFsFilePath& directory, int64_t fileIndex, ZrFsFilePath& out,
                              ZrFsDiskManager* disks = nullptr);
  // Moves a file or folder (renamed on one file system, copied and removed
  // across). Without kMoveReplaceExisting an existing target is kept (183).
  static int moveFsPath(const ZrFsFilePath& from, const ZrFsFilePath& to, uint32_t flags,
                        ZrFsDiskManager* disks = nullptr);
  // Copies a file; an existing target is kept (17).
  static int copyFsPath(const ZrFsFilePath& from, const ZrFsFilePath& to, ZrFsDiskManager* disks = nullptr);
  // Creates a folder (its missing parents too with createParents); 17 when
  // it exists.
  static int mkdirFsPath(const ZrFsFilePath& path, bool createParents, ZrFsDiskManager* disks = nullptr);
  // Removes an empty folder.
  static int rmdirFsPath(const ZrFsFilePath& path, ZrFsDiskManager* disks = nullptr);
  // Removes a file.
  static int unlinkFsPath(const ZrFsFilePath& path, ZrFsDiskManager* disks = nullptr);

  // ---- Helpers on full local paths ----

  // The status of the item at a full path, links not followed, with the
  // attributes above: 0 or a code.
  static int statItem(const std::wstring& path, ZrFileStat& stat);
  // Completes the attributes of a directory entry's status (as a listing
  // gives it) to what statItem gives for the item at path.
  static void completeEntryAttributes(const std::wstring& path, ZrFileStat& stat);

  // Whether the item opens for reading (a link is not followed, a pipe is
  // not waited for); logs "excluding ..." at info level when it does not.
  static bool canOpenFile(const std::wstring& path);
  // The attributes of the item: 0, or a code of the shared result space.
  static int getFileAttributes(const std::wstring& path, uint32_t& attributes);
  // Sets the settable bits of attributes on the item (others are ignored):
  // 0, or a code.
  static int setFileAttributes(const std::wstring& path, uint32_t attributes);
  // Clears the read-only attribute when attributes has it; clears it in
  // attributes on success. False when it could not be cleared.
  static bool clearReadOnly(const std::wstring& path, uint32_t& attributes);
  // No encryption or compression on this platform: nothing changes and the
  // answer is false (logged at debug level when the bit is asked for).
  static bool decryptFile(const std::wstring& path, uint32_t& attributes);
  static bool encryptFile(const std::wstring& path, uint32_t& attributes);
  static bool compressFile(const std::wstring& path, uint32_t& attributes);
  // Sets the item's modification time (seconds since 1970): 0; 1 when the
  // item cannot be reached, 4 when its device is gone, 5 on another failure.
  static ZrFsStatus setLastModifiedTime(const std::wstring& path, int64_t seconds);
  // The same, but only on the item seen (stat of it, links not followed),
  // untouched since: when another item stands at path, or the one seen was
  // written or changed since (its size, modification or change time),
  // nothing is set and changed is true (the answer 0).
  static ZrFsStatus setLastModifiedTimeIfUnchanged(const std::wstring& path, int64_t seconds, const ZrFileStat& seen,
                                                   bool& changed);
  // Makes the local attributes of path follow the datastore file or folder
  // (its "w_at"): the change is announced to notice (may be null) and
  // withdrawn afterwards; the record takes the attributes found on disk and
  // is saved to db when save is set (db may be null when it is not). True
  // when nothing was to do or everything succeeded.
  static bool applyDatastoreAttributes(const ZrDatastoreObject& object, ZrFsInfo& record, const ZrFsFilePath& path,
                                       bool save, ZrFsChangeNotice* notice, ZrFsDb* db,
                                       ZrFsDiskManager* disks = nullptr);
  // The path of an existing item as it stands on disk (Linux has no short
  // names): 0; 5 for an empty result; the stat's code when it does not
  // exist.
  static int getLongPathName(std::wstring& out, const std::wstring& path);
  // Each component of path as it is named on disk (found by its exact name,
  // else, where the file system matches names without case, by its name
  // without case); paths without '/' and network paths ("//") unchanged.
  // Empty when a component is not found. The length of out.
  static size_t expandLongPath(const std::wstring& path, std::wstring& out);
};

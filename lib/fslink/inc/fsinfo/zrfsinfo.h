#pragma once
// ZrFsInfo: the sync engine's record of one local file or folder inside a
// synced folder: where it lies, which datastore object it is linked to, the
// file-system facts seen when it was last synced and the engine's
// reconciliation bookkeeping. Every record of the engine's database is one;
// its key is the path's munged key (ZrFsFilePath::getMungedKey).
//
// Stored fields: "fs_path" (path, required), "fs_id" (signed, required: the
// item's inode number, or kStubFsId / kFolderNotCreatedFsId), "fs_dev"
// (unsigned, optional: the device of the file system holding the inode, 0
// when none was read; inode numbers are only unique per device), "dsid"
// (path, required), "creat_time" (signed: the birth time's whole seconds
// since 1970, 0 when the file system keeps none), "creat_time_nsec" (signed:
// the birth time's nanoseconds within its second, kUnknownCreationNanos when
// not read; records written before it was kept have none), "last_write_time",
// "file_size" (signed), "nw_at", "reco_flags", "reco_chid" (unsigned),
// "file_key" (text) and "rt_dl_sync_cmp" (bool). Optional fields are written
// only when the record holds them already or the value differs from the
// stored default (0, "", kUnknownCreationNanos for "creat_time_nsec", and
// true for "rt_dl_sync_cmp"); a missing one loads as that default, and so
// does a "creat_time_nsec" outside [0, 1e9).
// Loading a record that lacks a required field, or holds one in another
// kind, throws ZrRecordException "exchange of <field> failed with status
// <status>".
//
// A plain value: whoever receives one owns it; it is never shared between
// threads without a copy.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "dsid/zrdsid.h"
#include "fspath/zrfsfilepath.h"
#include "object/zrobject.h"
#include "util/zrpath.h"

class ZrAuditDump;
class ZrFileStat;
class ZrFsDiskManager;
class ZrObjectType;
class ZrRecord;

class ZrFsInfo : public ZrObject {
 public:
  // Field mask: one bit per member, for diff, copyFields and the printers.
  // The file id bit covers the device as well as the inode number, the
  // creation time bit the nanoseconds as well as the seconds.
  enum Field : uint32_t {
    kFieldFsPath = 0x1,
    kFieldFsId = 0x2,
    kFieldDsId = 0x4,
    kFieldCreationTime = 0x8,
    kFieldLastWriteTime = 0x10,
    kFieldFileAttr = 0x20,
    kFieldFileKey = 0x40,
    kFieldFileSize = 0x80,
    kFieldReconcileFlags = 0x100,
    kFieldReconcileChid = 0x200,
    kAllFields = 0x3ff,
  };

  // Reconciliation flags (recoFlags).
  static constexpr uint32_t kFirstSavePending = 0x1;
  static constexpr uint32_t kRetryRemove = 0x2;
  static constexpr uint32_t kRetryUpdate = 0x4;
  static constexpr uint32_t kMoveToCache = 0x8;
  static constexpr uint32_t kDownloadNameConflict = 0x10;
  static constexpr uint32_t kReconcileChildren = 0x20;
  static constexpr uint32_t kUploadPending = 0x40;
  static constexpr uint32_t kRefreshFromDatastore = 0x80;
  static constexpr uint32_t kRefreshInProgress = 0x100;
  static constexpr uint32_t kAtFinalDestination = 0x200;

  // fsId markers of items not on disk yet.
  static constexpr int64_t kStubFsId = -1;
  static constexpr int64_t kFolderNotCreatedFsId = -2;
  // creationNanos where the sub-second part of the birth time is not known.
  static constexpr int64_t kUnknownCreationNanos = -1;
  // fileSize of a new record: no size was read.
  static constexpr int64_t kNoFileSize = -1;
  // The directory bit of the attributes.
  static constexpr uint32_t kAttributeDirectory = 0x10;

  // The record field names.
  static constexpr char kFsPathField[] = "fs_path";
  static constexpr char kFsIdField[] = "fs_id";
  static constexpr char kFsDevField[] = "fs_dev";
  static constexpr char kDsIdField[] = "dsid";
  static constexpr char kCreationTimeField[] = "creat_time";
  static constexpr char kCreationNanosField[] = "creat_time_nsec";
  static constexpr char kLastWriteTimeField[] = "last_write_time";
  static constexpr char kFileSizeField[] = "file_size";
  static constexpr char kAttributesField[] = "nw_at";
  static constexpr char kFileKeyField[] = "file_key";
  static constexpr char kRecoFlagsField[] = "reco_flags";
  static constexpr char kRecoChidField[] = "reco_chid";
  static constexpr char kRootDownloadSyncCompleteField[] = "rt_dl_sync_cmp";

  // Empty path and dsid, zero numbers, creation nanoseconds unknown,
  // fileSize -1, empty key, flags 0, rootDownloadSyncComplete false.
  ZrFsInfo() = default;
  ZrFsInfo(const ZrFsInfo&) = default;
  ZrFsInfo& operator=(const ZrFsInfo&) = default;
  ~ZrFsInfo() override;

  void exchange(ZrRecordExchange& ex) override;
  // Writes the record as attributes of the dump's current element: "path",
  // "dsid", "key", "fsid", "fsdev", "created", "modified", "size", "attr",
  // "recoflags", "recochid", each only when it holds something.
  virtual void writeAudit(ZrAuditDump& dump) const;

  // The bits of mask whose fields differ between a and b. Paths compare as
  // ZrFsFilePath (without regard to case), dsid and file key as exact text.
  static uint32_t diff(const ZrFsInfo& a, const ZrFsInfo& b, uint32_t mask);
  // Copies exactly the fields whose bits are set in mask.
  static void copyFields(const ZrFsInfo& source, ZrFsInfo& target, uint32_t mask);

  // True when a and b, both with their attributes read, are of two kinds:
  // one a file, the other a folder. An item never changes its kind, so the
  // two are two items whatever file id and birth time they hold (the file
  // system hands a removed folder's number straight to the next file made,
  // and the reverse).
  static bool isOtherKind(const ZrFsInfo& a, const ZrFsInfo& b);
  // True when a and b, though they hold one file id, name two items: the
  // file system gave the number of a removed item to one made since. Told
  // by the kinds (isOtherKind), else by the birth times: their seconds
  // differ, or both hold the nanoseconds and those differ. Where either
  // holds no birth time (0) two items of one kind are taken for one; a
  // record of an earlier version (no nanoseconds) compares by the seconds
  // alone.
  static bool isOtherItem(const ZrFsInfo& a, const ZrFsInfo& b);
  // isOtherItem, its birth times told only where both hold the nanoseconds
  // (records written by this version, which carry the birth time with every
  // file id they take): for the checks that earlier versions made by file id
  // alone, whose records may hold the birth time of another item than the
  // one their file id names. Two kinds are two items here too.
  static bool isOtherItemExactly(const ZrFsInfo& a, const ZrFsInfo& b);

  // The path a stored record holds in "fs_path", without loading the rest;
  // false when it holds none (or one of another kind).
  static bool readPath(const ZrRecord& record, ZrFsFilePath& out);
  // Sets the record's "fs_path" to a path's munged key
  // (ZrFsFilePath::getMungedKey), the rest as it is.
  static void writePath(ZrRecord& record, const ZrPath& mungedKey);

  // Attributes read and not a directory.
  bool isFile() const { return m_attributes != 0 && (m_attributes & kAttributeDirectory) == 0; }
  bool isStub() const { return m_fsId == kStubFsId; }
  // The munged full path of the record's path; empty when it cannot be
  // built (a volume not mounted, a path under no root). A null disk
  // manager is the process's.
  std::wstring getFullPath(ZrFsDiskManager* disks = nullptr) const;

  const ZrFsFilePath& getPath() const { return m_path; }
  void setPath(const ZrFsFilePath& path) { m_path = path; }
  int64_t getFsId() const { return m_fsId; }
  void setFsId(int64_t fsId) { m_fsId = fsId; }
  uint64_t getFsDev() const { return m_fsDev; }
  void setFsDev(uint64_t fsDev) { m_fsDev = fsDev; }
  const ZrDsId& getDsId() const { return m_dsId; }
  void setDsId(const ZrDsId& dsId) { m_dsId = dsId; }
  int64_t getCreationTime() const { return m_creationTime; }
  void setCreationTime(int64_t seconds) { m_creationTime = seconds; }
  // The birth time's nanoseconds within its second, or kUnknownCreationNanos.
  int64_t getCreationNanos() const { return m_creationNanos; }
  void setCreationNanos(int64_t nanos) { m_creationNanos = nanos; }
  // Both parts of the creation time from a file's status: the nanoseconds
  // unknown where it holds no birth time.
  void setCreationTimeOf(const ZrFileStat& stat);
  int64_t getLastWriteTime() const { return m_lastWriteTime; }
  void setLastWriteTime(int64_t seconds) { m_lastWriteTime = seconds; }
  int64_t getFileSize() const { return m_fileSize; }
  void setFileSize(int64_t bytes) { m_fileSize = bytes; }
  uint32_t getAttributes() const { return m_attributes; }
  void setAttributes(uint32_t attributes) { m_attributes = attributes; }
  const std::wstring& getFileKey() const { return m_fileKey; }
  void setFileKey(const std::wstring& key) { m_fileKey = key; }
  uint32_t getRecoFlags() const { return m_recoFlags; }
  void setRecoFlags(uint32_t flags) { m_recoFlags = flags; }
  uint64_t getRecoChid() const { return m_recoChid; }
  void setRecoChid(uint64_t chid) { m_recoChid = chid; }
  bool getRootDownloadSyncComplete() const { return m_rootDownloadSyncComplete; }
  void setRootDownloadSyncComplete(bool complete) { m_rootDownloadSyncComplete = complete; }

 private:
  ZrFsFilePath m_path;
  int64_t m_fsId = 0;
  uint64_t m_fsDev = 0;
  ZrDsId m_dsId;
  int64_t m_creationTime = 0;
  int64_t m_creationNanos = kUnknownCreationNanos;
  int64_t m_lastWriteTime = 0;
  int64_t m_fileSize = kNoFileSize;
  uint32_t m_attributes = 0;
  std::wstring m_fileKey;
  uint32_t m_recoFlags = 0;
  uint64_t m_recoChid = 0;
  bool m_rootDownloadSyncComplete = false;
};

// The registered type of ZrFsInfo ("ZrFsInfo", parent "ZrObject").
const ZrObjectType& fsInfoObjectType();

// "()" for 0, else the names of the set bits in ascending order joined by
// " | " in parentheses ("Unknown" for a bit outside the mask).
std::wstring fieldMaskText(uint32_t mask);

// "[FsPath: ..., FsId: ..., ...]": the ten fields in bit order. The file id
// prints as "device:inode" when the device is known.
std::wostream& operator<<(std::wostream& os, const ZrFsInfo& info);

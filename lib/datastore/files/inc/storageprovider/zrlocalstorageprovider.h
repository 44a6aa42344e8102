#pragma once
// ZrLocalStorageProvider: the storage provider (name "local") that keeps file
// contents as plain files under one or more folders of the local file system,
// its file servers, and names them with "file://" storage keys. The key of a
// local path is "file://", a "/" unless the path already begins with one, and
// the path's text; a relative path is first placed under the process's
// current directory.
//
// Layout: with one file server (the client's data folder) a version of a
// file group lies at the server, then the version's cache name unless it is
// "Cache None", then the group's id path, whose last component is followed by
// "." and the version key: <data>/Cache A/1/2/photo.!3_7. With several file
// servers a version lies on the file server of the user who owns the group
// (without a cache folder). A print order's photo lies at
// <first server>/printStorage/<order id>/<photo>. The versions of a
// differential sync request are named "signature" and "delta" instead of a
// version key.
//
// Keys never become paths unchecked (checkKey): the path of a key must be
// absolute and plain (no empty, "." or ".." component, no NUL, no
// backslash); with file servers configured it must also lie below one of
// them and end in a name, ".", and a version key, "signature" or "delta".
// Any other key is refused with status 5 before the file system is touched.
// Writes go through the file URL device, which makes missing folders (each
// synced with the folder holding it), writes a new file under a temporary
// name, syncs it and renames it into place, so a kill never leaves a torn
// file under a key and a power loss never loses an acknowledged one.
//
// Thread safety: every operation takes the provider's lock, so one
// provider may be shared by threads; transfers run on the transactions,
// outside the lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "storageprovider/zrstorageprovider.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

class ZrUser;

class ZrLocalStorageProvider : public ZrStorageProvider {
 public:
  static constexpr const wchar_t* kName = L"local";
  static constexpr const wchar_t* kScheme = L"file://";
  // The folder of the default file server that holds print-order files.
  static constexpr const wchar_t* kPrintStorageFolder = L"printStorage";
  // The version names of a differential sync request.
  static constexpr const wchar_t* kSignatureVersion = L"signature";
  static constexpr const wchar_t* kDeltaVersion = L"delta";
  // Appended to a version's name for the file the rsync steps write before
  // renaming it into place (ZrRsyncFile::kPartSuffix).
  static constexpr char kPartialOutputSuffix[] = ".part";
  static constexpr uint32_t kDefaultUtilizationLimit = 90;  // percent
  static constexpr uint32_t kMaxUtilizationLimit = 100;     // percent
  static constexpr std::chrono::seconds kCapacityCheckInterval{600};

  // Checks that a user's file server is one of the pool, reassigning and
  // saving another when it is not; false when none could be assigned. The
  // datastore allocator (above this layer) installs its own; the default
  // answers whether the user's server is in the pool. It runs under the
  // provider's lock, so it must not call the provider.
  using FileServerValidator = std::function<bool(ZrUser& user)>;

  ZrLocalStorageProvider() : ZrStorageProvider(kName, kScheme) {}

  using ZrStorageProvider::createStorageKey;
  // The key of a print order's photo: the base key of the default server's
  // "printStorage" folder, "/", the order id and "/", and the photo id's
  // unique part. The storage class is empty.
  int32_t createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                           std::wstring& storageClass) override;
  // The key of a new version: the base key of the file server, the cache
  // name when not "Cache None" (one server only), the group's id text, "."
  // and the version key. The storage class is empty. With a pool of other
  // than one server the server is the file server of the user whose bucket
  // holds the group (looked up in the service's own domain and validated):
  // status 3 when there is no such user, 1 when no valid server is set.
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) override;
  // False for a refused key (logged) and a missing file.
  bool exists(const std::wstring& key) override;
  // Status 3 when the file is missing, 2 when it cannot be examined (the
  // file may well be there); 5 for a refused key.
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override;
  // Any accepted key; the storage class is ignored. 5 for a refused key.
  int32_t createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset, int64_t size,
                         std::unique_ptr<ZrURLStorageTxn>& txn) override;
  // Unlinks the file the key names: 0; 3 when there is no such file (an
  // answer). A failed unlink throws status 1, a refused key status 5.
  int32_t remove(const std::wstring& key) override;

  // The "file://" key of a local path. Returns 0, or 5 for an empty path
  // (the key is then left as it was). Never throws.
  int32_t makeBaseKey(const ZrPath& path, std::wstring& key);
  // The file path of a key this provider may touch, or none with the reason
  // in error (the only place a key becomes a path).
  std::optional<std::wstring> checkKey(const std::wstring& key, std::wstring& error);

  // ---- The pool of file servers ----
  // Appends a server not yet in the pool (same path text) and resets the
  // round robin.
  void addFileServer(const ZrPath& path);
  bool hasFileServer(const ZrPath& path);
  // Round robin over the pool; empty (logged) when the pool is empty.
  ZrPath nextFileServer();
  // The first server; an empty pool throws status 4.
  ZrPath getDefaultFileServer();
  size_t getPoolSize();
  // The default file server's "printStorage" folder.
  ZrPath getPrintStoragePath();
  // 1 to 100 percent; other values are refused (logged).
  void setUtilizationLimit(uint32_t percent);
  uint32_t getUtilizationLimit();
  void setPrintPath(const ZrPath& path);
  void setFileServerValidator(FileServerValidator validator);
  // The validator of every provider that has none of its own (the datastore
  // allocator's, installed by the start-up table); empty: none. Any thread.
  static void setDefaultFileServerValidator(FileServerValidator validator);

  // Whether removeStaleTemporaries also removes the partial outputs of the
  // rsync steps that the service writes: a stored version's or a
  // signature's name and ".part" (ZrRsyncFile), outside the print-order
  // folder. Such a file carries no writer's id, so only a
  // caller that knows no writer of them runs (the service at start, before
  // it serves differential sync) asks for their removal.
  enum class PartialOutputs { kKeep, kRemove };

  // Removes what writers killed mid-write left below the file servers:
  // temporaries of processes that no longer exist (ZrStaleTemporaries),
  // and partial rsync outputs when asked. The owners of the folders call it
  // when they start using them (the file cache manager, the service).
  // Returns how many were removed; walks the folders without holding the
  // lock.
  size_t removeStaleTemporaries(PartialOutputs partials = PartialOutputs::kKeep) ZR_EXCLUDES(m_lock);

 private:
  // Drops servers at or above the utilization limit, at most once per
  // interval.
  void checkCapacity() ZR_REQUIRES(m_lock);
  // Throws the failure as ZrStorageException.
  [[noreturn]] void fail(int32_t status, const std::wstring& message);
  // Checks a key made by createStorageKey and hands it out with an empty
  // storage class: 0, or 5 when the provider would refuse the key.
  int32_t handOut(std::wstring made, std::wstring& key, std::wstring& storageClass) ZR_REQUIRES(m_lock);
  bool validateFileServer(ZrUser& user) ZR_REQUIRES(m_lock);
  // The public operations of the same names, for callers that hold the lock.
  std::optional<std::wstring> checkKeyLocked(const std::wstring& key, std::wstring& error) ZR_REQUIRES(m_lock);
  bool hasFileServerLocked(const ZrPath& path) ZR_REQUIRES(m_lock);
  ZrPath getDefaultFileServerLocked() ZR_REQUIRES(m_lock);
  size_t getPoolSizeLocked() ZR_REQUIRES(m_lock);
  ZrPath getPrintStoragePathLocked() ZR_REQUIRES(m_lock);

  ZrMutex m_lock;
  std::vector<ZrPath> m_fileServers ZR_GUARDED_BY(m_lock);
  size_t m_cursor ZR_GUARDED_BY(m_lock) = 0;
  std::optional<ZrClock::TimePoint> m_lastCapacityCheck ZR_GUARDED_BY(m_lock);
  uint32_t m_utilizationLimit ZR_GUARDED_BY(m_lock) = kDefaultUtilizationLimit;
  ZrPath m_printPath ZR_GUARDED_BY(m_lock);
  FileServerValidator m_validator ZR_GUARDED_BY(m_lock);
};

#pragma once
// ZrFsSyncStorageProvider: the storage provider "FsSync", whose "fssync://"
// keys name the contents of files in the synced folders. A version the
// engine uploads from a synced folder is linked to the key
// "fssync://" + the file group's id + "/" + the version key; when the
// storage layer reads the key (to upload the version), the provider asks
// the sync engine (ZrFsLocalFileFinder) where the group's file lies now and
// reads it there, so a file renamed or moved inside the synced folders is
// still found: the key names the group and version, not the path.
//
// The key is served only while it is the local file's version: the
// engine's record of the group must name the same version key (its file
// key), or the version must be being linked right now (PendingLink, held
// by the upload preparation while it links a new version, before the
// record names it). An older version's key therefore never reads the
// newer contents of the file. The file is read where it lies, never
// through a symbolic link. The keys give no way to change the user's
// file: createWriteTxn answers 11 (not offered) and remove answers 3
// (nothing stored under the key: the bytes are the user's file, which
// stays), both logged, never thrown.
//
// Failures: while exceptions are on (the default) a failure throws
// ZrStorageException with its status, logged on
// "datastore.storage.manager"; after setExceptions(false) it is logged
// there with ", status <n>" and returned (an empty path where a path is
// returned). A file the engine does not know is status 5 and logs only an
// info line on "storage.fssync_provider", in both modes.
//
// The client's datastore creates it after the engine's manager, gives it
// the engine (setSyncEngine) and registers it with the storage manager;
// before the engine stops it sets no engine (setSyncEngine(nullptr)), since
// the sync manager may go on reading files through the provider.
//
// Thread safety: any thread (the storage manager's callers). The engine
// and the count of reads asking it are guarded by their own lock, taken
// only to pick the engine up and to give it back: the engine is asked
// outside it. Changing the engine (setSyncEngine) waits until every read
// still asking the previous one has given it back, so that engine may be
// stopped and destroyed once the call returns. The exception mode is
// atomic; the pending links are guarded by the provider's lock. Neither
// lock is held across a call out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "storageprovider/zrstorageprovider.h"
#include "util/zrpath.h"

class ZrFsLocalFileFinder;

class ZrFsSyncStorageProvider : public ZrStorageProvider {
 public:
  static constexpr wchar_t kName[] = L"FsSync";
  static constexpr wchar_t kScheme[] = L"fssync://";

  // A new version's key, served while the object lives even though the
  // engine's record does not name the version yet.
  class PendingLink {
   public:
    PendingLink(ZrFsSyncStorageProvider& provider, const ZrDsId& groupId, const std::wstring& versionKey);
    ~PendingLink();
    PendingLink(const PendingLink&) = delete;
    PendingLink& operator=(const PendingLink&) = delete;

   private:
    ZrFsSyncStorageProvider& m_provider;
    std::wstring m_version;
  };

  ZrFsSyncStorageProvider();
  ~ZrFsSyncStorageProvider() override;

  // The engine that knows the local files (not owned; null: none). Returns
  // once no read asks the engine set before (reads picking the new one up
  // are not waited for). Not to be called from inside the engine's answer.
  void setSyncEngine(ZrFsLocalFileFinder* engine) ZR_EXCLUDES(m_engineLock);
  // On: failures throw (the default); off: they are returned.
  void setExceptions(bool on) { m_exceptionsOff.store(!on, std::memory_order_release); }

  using ZrStorageProvider::createStorageKey;
  // Always fails with status 1: prints are not kept in synced folders.
  int32_t createStorageKey(int32_t orderId, const ZrDsId& photoId, std::wstring& key,
                           std::wstring& storageClass) override;
  // "fssync://" + the group's id + "/" + the version key, with an empty
  // storage class: 0. Status 1 for a group without id or a version key
  // that is empty or holds "/".
  int32_t createStorageKey(ZrFileGroup& group, const std::wstring& versionKey, ZrDatastoreSession* session,
                           std::wstring& key, std::wstring& storageClass, const ZrFileHash* fileHash) override;
  // Whether the key is served and its file is there. A key the engine does
  // not serve is false without an error line.
  bool exists(const std::wstring& key) override;
  // A read transaction of the key's file: 0; status 2 when none can be
  // made. With exceptions on, a file the engine does not know throws 5 and
  // a file no longer on the disk throws 3.
  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrURLStorageTxn>& txn) override;
  // 11: the user's file is never written through a key.
  int32_t createWriteTxn(const std::wstring& key, const std::wstring& storageClass, int64_t offset, int64_t size,
                         std::unique_ptr<ZrURLStorageTxn>& txn) override;
  // 3: nothing is stored under a key; the user's file stays.
  int32_t remove(const std::wstring& key) override;

  // The "file://" key of the file the storage key names: 0; 5 when the key
  // is malformed or the engine serves no file for it; 1 without an engine.
  int32_t createLocalKey(const std::wstring& storageKey, std::wstring& localKey);
  // The local path of the group's version (separator '/'); empty when
  // there is none (with exceptions off).
  ZrPath getLocalPath(const ZrDsId& groupId, const std::wstring& versionKey);

 private:
  // Throws the failure, or (exceptions off) logs it and returns status.
  int32_t fail(int32_t status, const std::wstring& message);
  // The failure of a file the engine does not serve: an info line, then
  // thrown without a further line, or returned.
  int32_t fileNotFound(const ZrDsId& groupId, const std::wstring& why);
  bool exceptionsOff() const { return m_exceptionsOff.load(std::memory_order_acquire); }
  // The engine held for one question, counted in m_engineReads while the
  // object lives (defined in the source).
  class EngineRead;
  // The local path of the group's version: 0; else the status of fail (1,
  // no engine) or of fileNotFound (5, no file served for it).
  int32_t findLocalPath(const ZrDsId& groupId, const std::wstring& versionKey, ZrPath& path);
  bool isPendingLink(const std::wstring& version) ZR_EXCLUDES(m_lock);
  // The local key of a served key, and its file a regular file: 0 with the
  // path; else the conversion's status, 3 for a file no longer there, 2
  // for anything else than a file.
  int32_t servedFile(const std::wstring& key, std::wstring& localKey, std::wstring& path);

  ZrMutex m_engineLock;
  // Signalled when a read gives an engine back.
  std::condition_variable m_engineGivenBack;
  ZrFsLocalFileFinder* m_engine ZR_GUARDED_BY(m_engineLock) = nullptr;
  // The engines being asked, with the number of reads asking each.
  std::map<ZrFsLocalFileFinder*, int> m_engineReads ZR_GUARDED_BY(m_engineLock);
  std::atomic<bool> m_exceptionsOff{false};
  ZrMutex m_lock;
  // The versions (group id "/" version key) being linked, with their count.
  std::map<std::wstring, int> m_pendingLinks ZR_GUARDED_BY(m_lock);
};

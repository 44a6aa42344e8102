#pragma once
// ZrDatastoreSession: the handle through which callers read, save, remove
// and query datastore records. It carries the caller's authentication token
// (with a session key that picks a remote volume's channel), a working path
// against which relative paths resolve, and the task manager on which the
// listeners built for it run their callbacks. Each operation goes to the
// volume that serves its path: the fixed volume when the session was bound
// to one, else the volume the volume manager routes the path to.
//
// Blocking operations return the volume's status; every datastore failure
// (a ZrException, no volume for the path) is logged and reported as
// ZrVolume::ERROR (3), never thrown. A blocking call whose bucket is not
// mapped yet maps it on the caller's thread (ZrVolumeManager::mapBucket).
//
// Asynchronous operations deliver exactly one result to their listener as a
// task on the listener's group, never before the call has returned (the
// listener's gate is held until then). When the path's bucket is not mapped
// yet the request goes to a bucket-map task (zrvolumelookuptask.h) that
// maps the bucket on the volume lookup thread and then sends it; a bucket
// that maps to no volume gives ERROR (change id 0). A session never opened
// has no lookup group: such a request is answered with ERROR at once.
//
// open/openWithSessionKey set the token and start a new lookup group; close
// stops it (queued bucket-map tasks are deleted unrun: their listeners hear
// nothing) and closes every query opened through the session.
//
// Thread safety: record operations may be called from any thread at once;
// they read the token, the working path and the fixed volume without a lock,
// so the owner sets those before sharing the session. A mutex guards the open
// state, the lookup group and the open queries; openQuery, closeQuery and
// stopQuery hold it across the volume's call, so query opening and closing
// on one session are serialised. Destroy the session from a thread that is
// not one of its lookup tasks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "query/zrquerysession.h"
#include "searchrequest/zrsearchsession.h"
#include "volume/zrvolume.h"

class ZrDatastoreCounter;
class ZrDatastoreObject;
class ZrDatastoreResponseListener;
class ZrListenerGateReleaser;
class ZrLogger;
class ZrObjectType;
class ZrQuery;
class ZrRecord;
class ZrSearchQuery;
class ZrSearchUserQuery;
class ZrTaskGroup;
class ZrTaskManager;
class ZrTestOp;
class ZrVolumeManager;

class ZrDatastoreSession : public ZrQuerySession, public ZrSearchSession {
 public:
  // Removal flags of batchRemoveRecord.
  static constexpr uint32_t kBatchRemoveDeletionFlags = 1;

  // A session routed by the process's volume manager.
  explicit ZrDatastoreSession(ZrTaskManager* callbackTaskManager, const ZrDsId& workingPath = ZrDsId());
  // A session bound to one volume (not owned): the volume manager is never
  // asked.
  ZrDatastoreSession(ZrVolume* volume, ZrTaskManager* callbackTaskManager, const ZrDsId& workingPath = ZrDsId());
  // A session routed by the given volume manager (which must outlive it).
  ZrDatastoreSession(ZrVolumeManager& volumeManager, ZrTaskManager* callbackTaskManager,
                     const ZrDsId& workingPath = ZrDsId());
  // close, then the members.
  ~ZrDatastoreSession() override;

  // ---- Lifecycle ----
  // openWithSessionKey with a pseudo-random key from 0 to 32767.
  void open(const ZrAuthToken& token) ZR_EXCLUDES(m_lock);
  // Copies the token, gives the copy the key, marks the session open and
  // starts a new lookup group (the earlier one is deleted).
  void openWithSessionKey(const ZrAuthToken& token, uint32_t sessionKey) ZR_EXCLUDES(m_lock);
  // See the file comment; nothing on a closed session.
  void close() ZR_EXCLUDES(m_lock);
  bool isOpen() ZR_EXCLUDES(m_lock);

  // ---- Settings (before the session is shared) ----
  void setVolume(ZrVolume* volume) ZR_EXCLUDES(m_lock);
  void setWorkingPath(const ZrDsId& path) ZR_EXCLUDES(m_lock);
  // The bucket the owner works in; kept for the owner, not read here.
  void setBucketId(const int32_t& bucketId) ZR_EXCLUDES(m_lock);
  int32_t getBucketId() override ZR_EXCLUDES(m_lock);
  const ZrDsId& getWorkingPath() const { return m_workingPath; }
  const ZrAuthToken& getToken() const override { return m_token; }
  ZrTaskManager* getCallbackTaskManager() const override { return m_callbackTaskManager; }

  // ---- Blocking operations (volume statuses; ERROR for every failure) ----
  [[nodiscard]] int32_t reserveDsId(const uint32_t& bucketId, ZrDsId& out);
  [[nodiscard]] int32_t getRecord(std::unique_ptr<ZrRecord>& out, const ZrDsId& path);
  // On OK out holds the record as an object of its registered type; ERROR
  // when it does not make one.
  [[nodiscard]] int32_t getObject(std::unique_ptr<ZrDatastoreObject>& out, const ZrDsId& path);
  // The volume takes the test (a heap object) whatever the outcome.
  [[nodiscard]] int32_t getObjectWithTest(const ZrObjectType& type, ZrTestOp* test, const ZrDsId& path,
                                          std::unique_ptr<ZrDatastoreObject>& out);
  [[nodiscard]] int32_t removeRecord(const ZrDsId& path, uint32_t flags = 0, uint32_t deletionFlags = 0);
  [[nodiscard]] int32_t batchRemoveRecord(const ZrDsId& path, bool moreToCome);
  // The object writes itself into its record, which is saved at its "p"
  // (the working path when empty); on OK the object takes the record as
  // stored.
  [[nodiscard]] int32_t saveObject(ZrDatastoreObject& object, uint32_t flags = 0);
  [[nodiscard]] int32_t batchSaveObject(ZrDatastoreObject& object, bool moreToCome);
  // Saves at the record's "p"; an empty "p" becomes the working path. On OK
  // the record holds the stored record.
  [[nodiscard]] int32_t saveRecord(ZrRecord& record, uint32_t flags = 0);
  // Through the volume of the first record; ERROR for an empty vector.
  [[nodiscard]] int32_t saveRecords(uint32_t bucketId, uint32_t startIndex, uint32_t maxCount, uint32_t flags,
                                    ZrVolume::SaveFailures* failures, std::wstring* errorText,
                                    std::vector<ZrRecord*> records);
  [[nodiscard]] int32_t incrCounter(std::unique_ptr<ZrDatastoreCounter>& out, const ZrDsId& path, int64_t initialValue,
                                    int64_t increment);
  // Adds increment only when the counter's value equals ifEqualValue; out
  // holds the counter as it is afterwards (a missing one is made at
  // initialValue).
  [[nodiscard]] int32_t incrCounterIfEqual(std::unique_ptr<ZrDatastoreCounter>& out, const ZrDsId& path,
                                           int64_t initialValue, int64_t ifEqualValue, int64_t increment);
  // The bucket's change id; 0 when it cannot be read.
  int64_t getBucketChangeId(uint32_t bucketId);
  // Queries: a path other than "/" that names no bucket gives ERROR without
  // a volume call (execute and open).
  int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) override;
  int32_t executeQuery(ZrQuery* query) override;
  int32_t executeQueryAsync(ZrQuery* query) override;
  // ERROR on a session that is not open; a query opened is closed by close.
  int32_t openQuery(ZrQuery* query) override ZR_EXCLUDES(m_lock);
  void closeQuery(ZrQuery* query) override ZR_EXCLUDES(m_lock);
  void stopQuery(ZrQuery* query) override ZR_EXCLUDES(m_lock);
  // Searches go to the volume of the request's target path.
  [[nodiscard]] int32_t executeFileFolderSearch(ZrSearchQuery& request) override;
  [[nodiscard]] int32_t executeUserSearch(ZrSearchUserQuery& request) override;

  // ---- Asynchronous operations (one callback each) ----
  void getRecordAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path);
  void removeRecordAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path, uint32_t flags,
                         uint32_t deletionFlags);
  // The record stays the caller's.
  void saveRecordAsync(ZrDatastoreResponseListener* listener, ZrRecord& record, uint32_t flags);
  // The object writes itself into its record first.
  void saveObjectAsync(ZrDatastoreObject& object, ZrDatastoreResponseListener* listener);
  // The same save, which the volume may commit together with others that
  // wait meanwhile (ZrVolume::saveRecordGrouped).
  void saveObjectGroupedAsync(ZrDatastoreObject& object, ZrDatastoreResponseListener* listener);
  void incrCounterAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path, int64_t initialValue,
                        int64_t increment);
  void incrCounterIfEqualAsync(ZrDatastoreResponseListener* listener, const ZrDsId& path, int64_t initialValue,
                               int64_t ifEqualValue, int64_t increment);
  void getBucketChangeIdAsync(ZrDatastoreResponseListener* listener, uint32_t bucketId);

  // ---- Dispatch (the asynchronous operations and their bucket-map tasks) ----
  // Sends the request to the volume (null: no volume serves it), which
  // answers the listener; a failure is answered here with ERROR.
  void dispatchGet(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path);
  void dispatchRemove(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path, uint32_t flags,
                      uint32_t deletionFlags);
  void saveAsync(ZrDatastoreResponseListener* listener, ZrRecord& record, uint32_t flags, bool grouped);
  void dispatchSave(ZrVolume* volume, ZrDatastoreResponseListener* listener, ZrRecord& record, uint32_t flags,
                    bool grouped = false);
  void dispatchIncr(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path, int64_t initialValue,
                    int64_t increment);
  void dispatchIncrIfEqual(ZrVolume* volume, ZrDatastoreResponseListener* listener, const ZrDsId& path,
                           int64_t initialValue, int64_t ifEqualValue, int64_t increment);
  void dispatchBucketChangeId(ZrVolume* volume, ZrDatastoreResponseListener* listener, uint32_t bucketId);
  // The volume the bucket maps to (null for -1 or none); may block on the
  // authentication manager.
  ZrVolume* mapBucket(int32_t bucketId);

 private:
  // The path itself when absolute, else the working path joined with it
  // (built in scratch).
  const ZrDsId& resolvePath(const ZrDsId& path, ZrDsId& scratch) const;
  // The record's "p"; an empty one becomes the working path, written into
  // the record.
  ZrDsId recordPath(ZrRecord& record) const;
  ZrDsId queryPath(ZrQuery& query) const;
  // A query path that routes nowhere: not "/" and below no bucket.
  static bool isUnroutableQueryPath(const ZrDsId& path);
  ZrDsId workingDsIdOf(uint32_t bucketId) const;
  // The volume of the path without mapping a bucket; null (logged) when
  // the volume manager throws.
  ZrVolume* getVolume(const ZrDsId& path);
  // getVolume, then mapBucket when the path's bucket is known.
  ZrVolume* findVolume(const ZrDsId& path);
  // Runs op on the path's volume; ERROR (logged) for no volume or a
  // ZrException.
  template <class Op>
  int32_t blocking(const ZrDsId& path, Op&& op);
  // Hands a request without a mapped volume to a bucket-map task, or
  // answers it with ERROR when the session has no lookup group.
  template <class Task, class... Args>
  void scheduleLookup(ZrListenerGateReleaser& gate, ZrDatastoreResponseListener* listener, int32_t bucketId,
                      Args&&... args) ZR_EXCLUDES(m_lock);
  int32_t closeOrStop(ZrQuery* query, bool stop) ZR_EXCLUDES(m_lock);
  void logVolumeException(const std::wstring& what);

  ZrLogger* const m_log;
  ZrVolumeManager* const m_volumeManager;
  ZrTaskManager* const m_callbackTaskManager;
  // Set before the session is shared (see the file comment).
  ZrAuthToken m_token;
  ZrDsId m_workingPath;
  ZrVolume* m_fixedVolume = nullptr;

  ZrMutex m_lock;
  std::unique_ptr<ZrTaskGroup> m_lookupGroup ZR_GUARDED_BY(m_lock);
  bool m_open ZR_GUARDED_BY(m_lock) = false;
  int32_t m_bucketId ZR_GUARDED_BY(m_lock) = -1;
  std::vector<ZrQuery*> m_openQueries ZR_GUARDED_BY(m_lock);
};

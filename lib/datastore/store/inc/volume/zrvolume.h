#pragma once
// ZrVolume: the interface of every store of datastore records that serves a
// range of buckets. The datastore session routes each record operation, by
// path or bucket, to one volume: a local volume keeps the records in a local
// database, a remote volume forwards each request to the service.
//
// The operations below keep their declaration order (implementations and
// callers rely on it). Blocking forms return a ZrVolumeStatus once the work
// is done and never call a listener. Each asynchronous form delivers exactly
// one result to its listener, also on failure (then with a null record or
// counter and the failure status, or change id 0), by posting a response
// task to the listener's group (ZrDatastoreResponseListener::post...), never
// by calling it on the caller's stack. A null listener is allowed: the work
// is done and the result dropped.
//
// Ownership: a record, object or counter handed out (out argument or
// callback) becomes the receiver's; a record passed in for saving stays the
// caller's; a listener stays the caller's. A volume that keeps a request
// outstanding forgets it in cancelRequest, after which no callback may run
// for that listener.
//
// Thread safety: volumes are called from many threads at once; each
// implementation guards its own state, the interface adds no lock. The open
// flag is atomic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "response/zrvolumestatus.h"

class ZrAuthToken;
class ZrDatastoreCounter;
class ZrDatastoreObject;
class ZrDatastoreResponseListener;
class ZrObjectType;
class ZrQuery;
class ZrRecord;
class ZrSearchQuery;
class ZrSearchUserQuery;
class ZrTestOp;

class ZrVolume {
 public:
  static constexpr int32_t OK = ZrVolumeStatus::OK;
  static constexpr int32_t NOT_FOUND = ZrVolumeStatus::NOT_FOUND;
  static constexpr int32_t ACCESS_DENIED = ZrVolumeStatus::ACCESS_DENIED;
  static constexpr int32_t ERROR = ZrVolumeStatus::ERROR;
  static constexpr int32_t QUERY_DISALLOWED = ZrVolumeStatus::QUERY_DISALLOWED;
  static constexpr int32_t CONNECTION_FAILURE = ZrVolumeStatus::CONNECTION_FAILURE;
  static constexpr int32_t WRITE_DISABLED = ZrVolumeStatus::WRITE_DISABLED;
  // The change id of a bucket that has none, or whose id cannot be read.
  static constexpr int64_t kUndefinedChangeId = 0;

  // A record saveRecords skipped, and why.
  struct SaveFailure {
    ZrDsId path;
    int32_t status;
  };
  using SaveFailures = std::vector<SaveFailure>;

  // Not open, not assigned new users. Installs the hook through which a
  // destroyed listener cancels its request here.
  ZrVolume();
  ZrVolume(const ZrVolume&) = delete;
  ZrVolume& operator=(const ZrVolume&) = delete;

  virtual ~ZrVolume();
  // Releases the volume's resources; the base clears open.
  virtual void close();
  // Whether the volume keeps its records on this computer.
  virtual bool isLocal() const = 0;
  // False when the data does not survive a restart (a memory database).
  virtual bool isPersistent() const = 0;
  virtual uint32_t getVolumeId() const = 0;
  // On OK out holds a new, never used DsId in the bucket.
  [[nodiscard]] virtual int32_t reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) = 0;
  // On OK out holds the record.
  [[nodiscard]] virtual int32_t getRecord(const ZrAuthToken& token, const ZrDsId& path,
                                          std::unique_ptr<ZrRecord>& out) = 0;
  // Result through getRecordComplete.
  virtual void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) = 0;
  // With moreToCome the record is removed inside the open removal batch
  // (opened by the first such call); without, nothing is removed and the
  // batch is committed (the path only names the call in the log). The base
  // offers no batches: ERROR.
  [[nodiscard]] virtual int32_t batchRemoveRecord(const ZrAuthToken& token, const ZrDsId& path, bool moreToCome,
                                                  uint32_t flags, uint32_t deletionFlags);
  [[nodiscard]] virtual int32_t removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                             uint32_t deletionFlags) = 0;
  // Result through removeRecordComplete (the removed record, or null).
  virtual void removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener,
                            uint32_t flags, uint32_t deletionFlags) = 0;
  // The save counterpart of batchRemoveRecord; on OK the record passed in
  // has been replaced by the stored record. The base: ERROR.
  [[nodiscard]] virtual int32_t batchSaveRecord(const ZrAuthToken& token, ZrRecord& record, bool moreToCome,
                                                uint32_t flags);
  // On OK the record passed in has been replaced by the record as stored.
  [[nodiscard]] virtual int32_t saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) = 0;
  // Result through saveRecordComplete (the saved record).
  virtual void saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                          uint32_t flags) = 0;
  // The same save, which the volume may write in one transaction with other
  // such saves that wait meanwhile; its answer still comes only after the
  // commit that holds it, with its own outcome. The base: saveRecord.
  virtual void saveRecordGrouped(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                                 uint32_t flags);
  // On OK out holds the counter after the increment.
  [[nodiscard]] virtual int32_t incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                            int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) = 0;
  // Result through incrCounterComplete.
  virtual void incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                           ZrDatastoreResponseListener* listener) = 0;
  [[nodiscard]] virtual int32_t incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                                   int64_t ifEqualValue, int64_t increment,
                                                   std::unique_ptr<ZrDatastoreCounter>& out) = 0;
  // Result through incrCounterIfEqualComplete.
  virtual void incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                  int64_t ifEqualValue, int64_t increment, ZrDatastoreResponseListener* listener) = 0;
  // Forgets the listener's outstanding request; the base holds none.
  virtual void cancelRequest(ZrDatastoreResponseListener* listener);
  // kUndefinedChangeId for bucket 0 and whenever the id cannot be read.
  virtual int64_t getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) = 0;
  // Result through getBucketChangeIdComplete.
  virtual void getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId,
                                 ZrDatastoreResponseListener* listener) = 0;
  // On OK out holds, as an object of its registered type, the first record
  // of the type under the path that passes the test.
  [[nodiscard]] virtual int32_t getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test,
                                                  const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) = 0;
  // Saves records[startIndex, min(startIndex + maxCount, size)), all in the
  // bucket; the records stay the caller's. Implementations empty failures
  // and errorText first, append each skipped record with its status, and on
  // a failure of the whole batch return its status with a message in
  // errorText. The base: "Not implemented" and ERROR, failures untouched.
  [[nodiscard]] virtual int32_t saveRecords(const ZrAuthToken& token, uint32_t bucketId, std::vector<ZrRecord*> records,
                                            uint32_t startIndex, uint32_t maxCount, uint32_t flags,
                                            SaveFailures* failures, std::wstring* errorText);
  // The query operations work on the query's own path, tests and listener;
  // results of executed and opened queries reach the query's listener.
  [[nodiscard]] virtual int32_t getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) = 0;
  [[nodiscard]] virtual int32_t executeQuery(const ZrAuthToken& token, ZrQuery* query) = 0;
  [[nodiscard]] virtual int32_t executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) = 0;
  [[nodiscard]] virtual int32_t openQuery(const ZrAuthToken& token, ZrQuery* query) = 0;
  [[nodiscard]] virtual int32_t closeQuery(const ZrAuthToken& token, ZrQuery* query) = 0;
  [[nodiscard]] virtual int32_t stopQuery(const ZrAuthToken& token, ZrQuery* query) = 0;
  // The searches take the whole request; results reach its own listener.
  [[nodiscard]] virtual int32_t executeFileFolderSearch(ZrSearchQuery& request) = 0;
  [[nodiscard]] virtual int32_t executeUserSearch(ZrSearchUserQuery& request) = 0;

  // ---- Flags ----
  bool isOpen() const { return m_open.load(std::memory_order_acquire); }
  // Whether the volume may receive newly created users ("assign_new_users").
  bool getAssignNewUsers() const { return m_assignNewUsers; }
  void setAssignNewUsers(bool assign) { m_assignNewUsers = assign; }

 protected:
  void setOpen(bool open) { m_open.store(open, std::memory_order_release); }

 private:
  std::atomic<bool> m_open{false};
  bool m_assignNewUsers = false;
};

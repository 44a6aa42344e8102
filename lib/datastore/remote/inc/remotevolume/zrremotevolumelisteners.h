#pragma once
// What the remote volume's blocking forms run on and wait with:
//   ZrRemoteVolTaskMgr    the process-wide pool "ZrRemoteVolTaskMgr" that
//                         carries their callbacks (and the temporary
//                         session of getObjectWithTest);
//   ZrDsBlockingListener  the listener the blocking save, removal and
//                         counter operations hand their asynchronous
//                         twins: keeps the answer and counts its waiter
//                         down;
//   ZrRVBlockingListener  the query listener of getObjectWithTest: keeps
//                         the first object, status 0 (matched), 1 (none) or
//                         3 (query error), done at updates-complete.
//
// Thread safety: the listeners' callbacks run on their own serial groups;
// the caller waits (done()) and reads the results once done, or destroys
// the listener after a time-out (no callback runs after the destructor).

#include <cstdint>
#include <memory>

#include "dsobject/zrdatastoreobject.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "remotevolume/zrrelaywaiter.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "task/zrthreadtaskmanager.h"

class ZrQuerySession;

class ZrRemoteVolTaskMgr : public ZrThreadTaskManager {
 public:
  static constexpr wchar_t kName[] = L"ZrRemoteVolTaskMgr";

  // The process's pool, created on first use with the default pool's thread
  // count and started; never destroyed (callbacks may still run while the
  // process exits).
  static ZrRemoteVolTaskMgr* instance();

  ZrRemoteVolTaskMgr();
  ~ZrRemoteVolTaskMgr() override;
};

class ZrDsBlockingListener : public ZrDatastoreResponseListener {
 public:
  // On the ZrRemoteVolTaskMgr pool.
  ZrDsBlockingListener();
  ~ZrDsBlockingListener() override;

  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void saveRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void removeRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override;
  void incrCounterComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override;
  void incrCounterIfEqualComplete(std::unique_ptr<ZrDatastoreCounter> counter, int32_t status) override;

  ZrRelayWaiter& done() { return m_done; }
  // Read once done.
  std::unique_ptr<ZrRecord> takeRecord() { return std::move(m_record); }
  std::unique_ptr<ZrDatastoreCounter> takeCounter() { return std::move(m_counter); }
  int32_t getStatus() const { return m_status; }

 private:
  void keep(std::unique_ptr<ZrRecord> record, int32_t status);

  std::unique_ptr<ZrRecord> m_record;
  std::unique_ptr<ZrDatastoreCounter> m_counter;
  int32_t m_status = 3;
  ZrRelayWaiter m_done{1};
};

class ZrRVBlockingListener : public ZrQueryListener {
 public:
  // Status before anything matched.
  static constexpr int32_t kNoMatch = 1;

  explicit ZrRVBlockingListener(ZrQuerySession* session);
  ~ZrRVBlockingListener() override;

  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges> changes,
                    bool flag) override;
  void updatesComplete() override;
  void handleError() override;

  ZrRelayWaiter& done() { return m_done; }
  std::unique_ptr<ZrDatastoreObject> takeObject() { return std::move(m_object); }
  int32_t getStatus() const { return m_status; }

 private:
  std::unique_ptr<ZrDatastoreObject> m_object;
  int32_t m_status = kNoMatch;
  ZrRelayWaiter m_done{1};
};

#pragma once
// What the syncer tests run on: a client volume as the local replica and a
// server volume as the service, each behind a datastore session of user 12,
// a sync host over them (with its own one-thread pools) that records what
// it is asked, and a sync set that records its syncers' completions. The service's volume is
// wrapped so that a test can answer chosen paths with a status of its own
// choosing, or hold every asynchronous request until it is cancelled.
//
// Set up and torn down on the test's thread; the wrapper's scripting is
// guarded by its own mutex, the recorders' state by theirs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrsynchost.h"
#include "syncmanager/zrsyncset.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrsynctesthost.h"
#include "volume/zrvolume.h"

namespace zrsyncertest {

constexpr int32_t kUser = 12;
constexpr uint32_t kLocalVolumeId = 7;
constexpr uint32_t kServiceVolumeId = 8;

inline ZrDsId workingPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, kUser);
  return path;
}

// The service's volume with scripted answers. A path given a status is
// answered with it at once, without touching the volume (reads, saves and
// removals, blocking or not); with hold set, asynchronous saves and removals
// stay outstanding until cancelRequest. Everything else goes to the volume.
class ScriptedVolume : public ZrVolume {
 public:
  explicit ScriptedVolume(ZrLocalVolume& inner) : m_inner(inner) { setOpen(true); }

  void answer(const ZrDsId& path, int32_t status) {
    ZrMutexLock guard(m_mutex);
    m_statuses[path.getPath()] = status;
  }
  void hold(bool on) {
    ZrMutexLock guard(m_mutex);
    m_hold = on;
  }
  size_t heldCount() {
    ZrMutexLock guard(m_mutex);
    return m_held.size();
  }
  int cancelledCount() {
    ZrMutexLock guard(m_mutex);
    return m_cancelled;
  }
  // Asynchronous saves and removals asked for the path.
  int requestsFor(const ZrDsId& path) {
    ZrMutexLock guard(m_mutex);
    return m_requests[path.getPath()];
  }
  // The paths of the asynchronous saves and removals, in the order asked.
  std::vector<std::wstring> requestOrder() {
    ZrMutexLock guard(m_mutex);
    return m_order;
  }

  // Runs once, on the reading thread, after the next blocking read of a
  // record the volume answers; set before whatever leads to the read.
  void setAfterRead(std::function<void(const ZrDsId&)> hook) {
    ZrMutexLock guard(m_mutex);
    m_afterRead = std::move(hook);
  }

  bool isLocal() const override { return false; }
  bool isPersistent() const override { return false; }
  uint32_t getVolumeId() const override { return kServiceVolumeId; }
  int32_t reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) override {
    return m_inner.reserveDsId(token, bucketId, out);
  }
  int32_t getRecord(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) override {
    int32_t status = 0;
    if (scripted(path, status)) return status;
    status = m_inner.getRecord(token, path, out);
    std::function<void(const ZrDsId&)> hook;
    {
      ZrMutexLock guard(m_mutex);
      hook = std::exchange(m_afterRead, nullptr);
    }
    if (hook) hook(path);
    return status;
  }
  void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) override {
    m_inner.getRecord(token, path, listener);
  }
  int32_t removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags, uint32_t deletionFlags) override {
    int32_t status = 0;
    if (scripted(path, status)) return status;
    return m_inner.removeRecord(token, path, flags, deletionFlags);
  }
  void removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener, uint32_t flags,
                    uint32_t deletionFlags) override {
    int32_t status = 0;
    if (intercept(path, listener, status)) {
      if (status >= 0) ZrDatastoreResponseListener::postRemoveResponse(nullptr, status, listener);
      return;
    }
    m_inner.removeRecord(token, path, listener, flags, deletionFlags);
  }
  int32_t saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) override {
    int32_t status = 0;
    if (scripted(zrlocalvolumetest::pathOf(record), status)) return status;
    return m_inner.saveRecord(token, record, flags);
  }
  void saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                  uint32_t flags) override {
    int32_t status = 0;
    if (intercept(zrlocalvolumetest::pathOf(record), listener, status)) {
      if (status >= 0) ZrDatastoreResponseListener::postSaveResponse(nullptr, status, listener);
      return;
    }
    m_inner.saveRecord(token, record, listener, flags);
  }
  int32_t incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                      std::unique_ptr<ZrDatastoreCounter>& out) override {
    return m_inner.incrCounter(token, path, initialValue, increment, out);
  }
  void incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                   ZrDatastoreResponseListener* listener) override {
    m_inner.incrCounter(token, path, initialValue, increment, listener);
  }
  int32_t incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                             int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) override {
    return m_inner.incrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, out);
  }
  void incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                          int64_t increment, ZrDatastoreResponseListener* listener) override {
    m_inner.incrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, listener);
  }
  void cancelRequest(ZrDatastoreResponseListener* listener) override {
    ZrMutexLock guard(m_mutex);
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
      if (*it == listener) {
        m_held.erase(it);
        ++m_cancelled;
        return;
      }
    }
  }
  int64_t getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) override {
    return m_inner.getBucketChangeId(token, bucketId);
  }
  void getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId, ZrDatastoreResponseListener* listener) override {
    m_inner.getBucketChangeId(token, bucketId, listener);
  }
  int32_t getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test, const ZrDsId& path,
                            std::unique_ptr<ZrDatastoreObject>& out) override {
    return m_inner.getObjectWithTest(token, type, test, path, out);
  }
  int32_t getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) override {
    return m_inner.getQueryResultCount(token, query, count);
  }
  int32_t executeQuery(const ZrAuthToken& token, ZrQuery* query) override { return m_inner.executeQuery(token, query); }
  int32_t executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) override {
    return m_inner.executeQueryAsync(token, query);
  }
  int32_t openQuery(const ZrAuthToken& token, ZrQuery* query) override { return m_inner.openQuery(token, query); }
  int32_t closeQuery(const ZrAuthToken& token, ZrQuery* query) override { return m_inner.closeQuery(token, query); }
  int32_t stopQuery(const ZrAuthToken& token, ZrQuery* query) override { return m_inner.stopQuery(token, query); }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override { return m_inner.executeFileFolderSearch(request); }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override { return m_inner.executeUserSearch(request); }

 private:
  bool scripted(const ZrDsId& path, int32_t& status) {
    ZrMutexLock guard(m_mutex);
    auto it = m_statuses.find(path.getPath());
    if (it == m_statuses.end()) return false;
    status = it->second;
    return true;
  }
  // True when the request is not the volume's: answered with status, or
  // held (status -1).
  bool intercept(const ZrDsId& path, ZrDatastoreResponseListener* listener, int32_t& status) {
    ZrMutexLock guard(m_mutex);
    ++m_requests[path.getPath()];
    m_order.push_back(path.getPath());
    if (m_hold) {
      m_held.push_back(listener);
      status = -1;
      return true;
    }
    auto it = m_statuses.find(path.getPath());
    if (it == m_statuses.end()) return false;
    status = it->second;
    return true;
  }

  ZrLocalVolume& m_inner;
  ZrMutex m_mutex;
  std::map<std::wstring, int32_t> m_statuses ZR_GUARDED_BY(m_mutex);
  std::map<std::wstring, int> m_requests ZR_GUARDED_BY(m_mutex);
  std::vector<std::wstring> m_order ZR_GUARDED_BY(m_mutex);
  std::vector<ZrDatastoreResponseListener*> m_held ZR_GUARDED_BY(m_mutex);
  bool m_hold ZR_GUARDED_BY(m_mutex) = false;
  int m_cancelled ZR_GUARDED_BY(m_mutex) = 0;
  std::function<void(const ZrDsId&)> m_afterRead ZR_GUARDED_BY(m_mutex);
};

// Counts the completions its syncers report.
class RecordingSet : public ZrSyncSet {
 public:
  explicit RecordingSet(ZrSyncHost* host) : ZrSyncSet(host, workingPath(), kLocalVolumeId, false) {}
  void startSyncers() override {}
  void notifyInitialSyncComplete(ZrVolumeSyncer* /*syncer*/) override {
    ZrMutexLock guard(m_mutex);
    ++m_completions;
  }
  void stopSyncers() override {}
  int completions() {
    ZrMutexLock guard(m_mutex);
    return m_completions;
  }

 private:
  ZrMutex m_mutex;
  int m_completions ZR_GUARDED_BY(m_mutex) = 0;
};

// The two volumes, their sessions, the host and the set.
class SyncerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    ZrThreadTaskManager::getDefault()->start();
    zrlocalvolumetest::openSeeded(m_localRig, m_localStore, kLocalVolumeId, false, {});
    zrlocalvolumetest::openSeeded(m_serviceRig, m_serviceStore, kServiceVolumeId, true,
                                  {{zrlocalvolumetest::quotaPathOf(kUser), zrlocalvolumetest::quotaRecordOf(kUser)}});
    m_service = std::make_unique<ScriptedVolume>(*m_serviceRig.volume);
    m_local = std::make_unique<ZrDatastoreSession>(m_localRig.volume.get(), ZrThreadTaskManager::getDefault());
    m_remote = std::make_unique<ZrDatastoreSession>(m_service.get(), ZrThreadTaskManager::getDefault());
    m_local->open(zrlocalvolumetest::plainUser(kUser));
    m_remote->open(zrlocalvolumetest::plainUser(kUser));
    m_host = std::make_unique<zrtest::ZrSyncTestHost>(m_local.get(), m_remote.get(), kUser, kLocalVolumeId);
    m_set = std::make_unique<RecordingSet>(m_host.get());
  }
  void TearDown() override {
    m_set.reset();
    // Its pools stop here, before the sessions go.
    m_host.reset();
    m_remote.reset();
    m_local.reset();
    m_service.reset();
    m_serviceRig.volume.reset();
    m_localRig.volume.reset();
  }

  // A new record saved by the user in the local replica; returns its DsId.
  ZrDsId saveLocal(const std::wstring& name, uint32_t accessFlags = ZrDatastoreObject::kDefaultAccessFlags) {
    ZrDatastoreObject object;
    object.setDsId(workingPath());
    object.setName(name);
    object.setAccessFlags(accessFlags);
    EXPECT_EQ(ZrVolume::OK, m_local->saveObject(object));
    return object.getDsId();
  }
  std::unique_ptr<ZrRecord> localRecord(const ZrDsId& path) {
    return zrlocalvolumetest::storedRecord(*m_localRig.volume, path);
  }
  std::unique_ptr<ZrRecord> serviceRecord(const ZrDsId& path) {
    return zrlocalvolumetest::storedRecord(*m_serviceRig.volume, path);
  }
  static std::wstring nameOf(const ZrRecord& record) {
    std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(&record);
    return object ? object->getName() : std::wstring();
  }

  zrlocalvolumetest::MemStore m_localStore;
  zrlocalvolumetest::MemStore m_serviceStore;
  zrlocalvolumetest::VolumeRig m_localRig;
  zrlocalvolumetest::VolumeRig m_serviceRig;
  std::unique_ptr<ScriptedVolume> m_service;
  std::unique_ptr<ZrDatastoreSession> m_local;
  std::unique_ptr<ZrDatastoreSession> m_remote;
  std::unique_ptr<zrtest::ZrSyncTestHost> m_host;
  std::unique_ptr<RecordingSet> m_set;
};

}  // namespace zrsyncertest

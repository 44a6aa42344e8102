#pragma once
// Doubles shared by the session tests: a remote volume that answers every
// operation with a set status (and counts its connects and calls), one that
// holds its reads until released, and an authentication handler that knows
// users by id with the volume each lives on.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/zrauthhandler.h"
#include "platform/zrmutex.h"
#include "response/zrdatastorecounter.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrremotevolumebase.h"
#include "test_support/zrnamedrecord.h"
#include "user/zruser.h"

namespace zrsessiontest {

// A volume of the remote kind that keeps nothing: blocking operations answer
// status, asynchronous ones post it (with no record) to the listener.
class FakeRemoteVolume : public ZrRemoteVolumeBase {
 public:
  explicit FakeRemoteVolume(int32_t channelCount = 1, int32_t status = ZrVolume::NOT_FOUND)
      : ZrRemoteVolumeBase(channelCount), m_status(status) {}

  void connect(bool, bool) override { ++connects; }

  int32_t reserveDsId(const ZrAuthToken&, const uint32_t&, ZrDsId&) override { return count(); }
  int32_t getRecord(const ZrAuthToken&, const ZrDsId&, std::unique_ptr<ZrRecord>&) override { return count(); }
  void getRecord(const ZrAuthToken&, const ZrDsId&, ZrDatastoreResponseListener* listener) override {
    ZrDatastoreResponseListener::postGetResponse(nullptr, count(), listener);
  }
  int32_t removeRecord(const ZrAuthToken&, const ZrDsId&, uint32_t, uint32_t) override { return count(); }
  void removeRecord(const ZrAuthToken&, const ZrDsId&, ZrDatastoreResponseListener* listener, uint32_t,
                    uint32_t) override {
    ZrDatastoreResponseListener::postRemoveResponse(nullptr, count(), listener);
  }
  int32_t saveRecord(const ZrAuthToken&, ZrRecord&, uint32_t) override { return count(); }
  void saveRecord(const ZrAuthToken&, ZrRecord&, ZrDatastoreResponseListener* listener, uint32_t) override {
    ZrDatastoreResponseListener::postSaveResponse(nullptr, count(), listener);
  }
  int32_t incrCounter(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t,
                      std::unique_ptr<ZrDatastoreCounter>&) override {
    return count();
  }
  void incrCounter(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t,
                   ZrDatastoreResponseListener* listener) override {
    ZrDatastoreResponseListener::postIncrResponse(nullptr, count(), listener);
  }
  int32_t incrCounterIfEqual(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t, int64_t,
                             std::unique_ptr<ZrDatastoreCounter>&) override {
    return count();
  }
  void incrCounterIfEqual(const ZrAuthToken&, const ZrDsId&, int64_t, int64_t, int64_t,
                          ZrDatastoreResponseListener* listener) override {
    ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(nullptr, count(), listener);
  }
  int64_t getBucketChangeId(const ZrAuthToken&, uint32_t) override {
    count();
    return kChangeId;
  }
  void getBucketChangeId(const ZrAuthToken&, uint32_t bucketId, ZrDatastoreResponseListener* listener) override {
    count();
    ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, kChangeId);
  }
  int32_t getObjectWithTest(const ZrAuthToken&, const ZrObjectType&, ZrTestOp*, const ZrDsId&,
                            std::unique_ptr<ZrDatastoreObject>&) override {
    return count();
  }
  int32_t getQueryResultCount(const ZrAuthToken&, ZrQuery*, uint32_t*) override { return count(); }
  int32_t executeQuery(const ZrAuthToken&, ZrQuery*) override { return count(); }
  int32_t executeQueryAsync(const ZrAuthToken&, ZrQuery*) override { return count(); }
  int32_t openQuery(const ZrAuthToken&, ZrQuery*) override { return count(); }
  int32_t closeQuery(const ZrAuthToken&, ZrQuery*) override { return count(); }
  int32_t stopQuery(const ZrAuthToken&, ZrQuery*) override { return count(); }
  int32_t executeFileFolderSearch(ZrSearchQuery&) override { return count(); }
  int32_t executeUserSearch(ZrSearchUserQuery&) override { return count(); }

  static constexpr int64_t kChangeId = 4242;
  std::atomic<int> connects{0};
  std::atomic<int> calls{0};

 private:
  int32_t count() {
    ++calls;
    return m_status;
  }
  int32_t m_status;
};

// Knows the users of volumeOf (user id -> "volid"); nothing else.
class VolumeAuthHandler : public ZrAuthHandler {
 public:
  int authenticate(const ZrAuthenticationData&, ZrAuthToken&) override { return kAuthRefused; }
  bool getUserByName(const std::wstring&, std::unique_ptr<ZrUser>&) override { return false; }
  bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) override {
    ZrMutexLock lock(m_mutex);
    ++lookups;
    const auto found = volumeOf.find(id);
    if (found == volumeOf.end()) return false;
    user = std::make_unique<ZrUser>();
    user->setUserId(id);
    user->setVolumeId(found->second);
    return true;
  }
  bool getOrganizationById(int32_t, std::unique_ptr<ZrOrganization>&) override { return false; }
  bool getUserByDisplayName(const std::wstring&, std::unique_ptr<ZrUser>&) override { return false; }
  bool createUser(ZrUser&) override { return false; }
  bool updateUser(ZrUser&) override { return false; }
  bool deleteUser(ZrUser&, bool) override { return false; }
  bool createOrganization(ZrOrganization&) override { return false; }
  bool updateOrganization(ZrOrganization&) override { return false; }

  std::map<int32_t, uint32_t> volumeOf;
  int lookups = 0;

 private:
  ZrMutex m_mutex;
};

// A server volume that keeps its reads until released: each is then
// answered with a record at the path read, named after it.
class HeldVolume : public FakeRemoteVolume {
 public:
  void getRecord(const ZrAuthToken&, const ZrDsId& path, ZrDatastoreResponseListener* listener) override {
    ZrMutexLock lock(m_lock);
    m_held.emplace_back(path, listener);
  }
  size_t heldCount() {
    ZrMutexLock lock(m_lock);
    return m_held.size();
  }
  // Answers the held reads in the order they came.
  void release() { answer(false); }
  // Answers the held reads, last first.
  void releaseInReverse() { answer(true); }
  // A listener forgets its requests here when it ends.
  void cancelRequest(ZrDatastoreResponseListener* listener) override {
    ZrMutexLock lock(m_lock);
    m_answered.erase(listener);
  }
  // Whether every listener answered has ended (the volume must outlive
  // them: each tells it on its way out).
  bool answeredListenersEnded() {
    ZrMutexLock lock(m_lock);
    return m_answered.empty();
  }

 private:
  void answer(bool reverse) {
    std::vector<std::pair<ZrDsId, ZrDatastoreResponseListener*>> held;
    {
      ZrMutexLock lock(m_lock);
      held.swap(m_held);
      for (const auto& entry : held) m_answered.insert(entry.second);
    }
    if (reverse) std::reverse(held.begin(), held.end());
    for (auto& [path, listener] : held) {
      ZrDatastoreResponseListener::postGetResponse(
          std::make_unique<ZrRecord>(zrtest::namedRecord(path, path.getPath())), ZrVolume::OK, listener);
    }
  }

  ZrMutex m_lock;
  std::vector<std::pair<ZrDsId, ZrDatastoreResponseListener*>> m_held;
  std::set<ZrDatastoreResponseListener*> m_answered;
};

}  // namespace zrsessiontest

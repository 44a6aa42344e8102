#pragma once
// SyncedComputer: one computer's metadata sync of its user's bucket against
// the real nimbulark-service, as the sync manager runs it: the computer's
// replica (its client volume) and the service (its remote volume), each
// through a session of its own, and the bucket's sync set over them on a
// ZrSyncTestHost. For the service's integration tests and the metadata sync
// benchmark; the tests' helpers beside it reserve an id in the user's
// bucket and read a replica's object as its own class.
//
// Thread safety: made, started and ended on one thread; the replica's
// session may be used from any thread while the sync set runs on the
// host's pools.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "login/zrauthtoken.h"
#include "session/zrdatastoresession.h"
#include "syncmanager/zrbucketsyncset.h"
#include "test_support/zrsynctesthost.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"

namespace zrtest {

// The token the sync manager opens its sessions with.
inline ZrAuthToken syncManagerToken() {
  ZrAuthToken token;
  token.setAgentName(L"syncManager");
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

inline ZrDsId userWorkingPath(int32_t user) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, user);
  return path;
}

class SyncedComputer {
 public:
  explicit SyncedComputer(FileClient& client)
      : m_path(userWorkingPath(client.userId)),
        m_local(&client.remote().volume(), nullptr, m_path),
        m_remote(&client.remote().remote(), nullptr, m_path),
        m_host(&m_local, &m_remote, client.userId, client.remote().volume().getVolumeId()) {
    m_local.open(syncManagerToken());
    m_remote.open(tokenFor(client.userId));
    m_set = std::make_unique<ZrBucketSyncSet>(&m_host, m_path, client.remote().volume().getVolumeId(), false, true);
  }
  ~SyncedComputer() {
    m_set->stopSyncing();
    m_set.reset();
    m_local.close();
    m_remote.close();
  }
  SyncedComputer(const SyncedComputer&) = delete;
  SyncedComputer& operator=(const SyncedComputer&) = delete;

  void start() { m_set->startSyncing(); }
  ZrDatastoreSession& replica() { return m_local; }
  ZrSyncTestHost& host() { return m_host; }

  // The object at path in this computer's replica, or null (also for a
  // removed one the replica still keeps until the service has it).
  std::unique_ptr<ZrDatastoreObject> local(const ZrDsId& path) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (m_local.getObject(object, path) != ZrVolume::OK || object->isDeleted()) return nullptr;
    return object;
  }

 private:
  const ZrDsId m_path;
  ZrDatastoreSession m_local;
  ZrDatastoreSession m_remote;
  ZrSyncTestHost m_host;
  std::unique_ptr<ZrBucketSyncSet> m_set;
};

// A new id in the user's bucket, as the computer's replica hands them out.
inline ZrDsId reserveId(SyncedComputer& computer, int32_t user) {
  ZrDsId id;
  EXPECT_EQ(computer.replica().reserveDsId(static_cast<uint32_t>(user), id), ZrVolume::OK);
  return id;
}

// The object at path in the computer's replica as T, or null.
template <class T>
std::unique_ptr<T> localAs(SyncedComputer& computer, const ZrDsId& path) {
  std::unique_ptr<ZrDatastoreObject> object = computer.local(path);
  T* typed = dynamic_cast<T*>(object.get());
  if (typed == nullptr) return nullptr;
  object.release();
  return std::unique_ptr<T>(typed);
}

}  // namespace zrtest

#pragma once
// ZrSessionQuotaStore: the record store of the quota manager over a
// datastore session of its own, so the users' quota records are read and
// saved in whichever volume serves their paths. The session is opened with
// the service's internal token (user id 0, the superuser role, agent
// "datastoreQuotaManager"), as the datastore's own services do; a program
// installs the store in the quota manager when it starts its volumes and
// removes it before they close.
//
// Thread safety: getObject and saveObject may be called from any thread at
// once (the session's blocking operations are); open and close run on the
// thread that starts and stops the program, before and after every use.

#include <memory>

#include "volume/zrquotamanager.h"

class ZrDatastoreSession;
class ZrDsId;
class ZrObject;
class ZrTaskManager;
class ZrVolumeManager;

class ZrSessionQuotaStore : public ZrQuotaManager::RecordStore {
 public:
  // A store over a session routed by the volume manager; callbacks (none
  // are used: every operation blocks) would run on the task manager.
  ZrSessionQuotaStore(ZrVolumeManager& volumeManager, ZrTaskManager* callbackTaskManager);
  ~ZrSessionQuotaStore() override;
  ZrSessionQuotaStore(const ZrSessionQuotaStore&) = delete;
  ZrSessionQuotaStore& operator=(const ZrSessionQuotaStore&) = delete;

  // Opens the session with the internal token; close ends it. A closed
  // store answers kError.
  void open();
  void close();

  int getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) override;
  // kError for an object that is not a datastore object (it has no path).
  int saveObject(ZrObject& object) override;

 private:
  std::unique_ptr<ZrDatastoreSession> m_session;
};

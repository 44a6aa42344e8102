#pragma once
// ZrSessionQuotaStore: the quota manager's record store over a datastore
// session of its own routed by a volume manager (blocking get and save;
// token agent "datastoreQuotaManager", superuser).
//
// The start-up table installs the process's instance (instance()) over the
// process's volume manager; tests build their own over theirs.
//
// Thread safety: every operation may be called from any thread; the session
// guards itself.

#include <cstdint>
#include <memory>

#include "session/zrdatastoresession.h"
#include "volume/zrquotamanager.h"

class ZrVolumeManager;

class ZrSessionQuotaStore : public ZrQuotaManager::RecordStore {
 public:
  // The process's store over the process's volume manager; created on first
  // use, never destroyed.
  static ZrSessionQuotaStore* instance();

  // Opens its session with a superuser token.
  explicit ZrSessionQuotaStore(ZrVolumeManager& volumeManager);
  ~ZrSessionQuotaStore() override;

  int getObject(const ZrDsId& path, std::unique_ptr<ZrObject>& out) override;
  // kError for an object that is not a datastore object.
  int saveObject(ZrObject& object) override;

 private:
  ZrDatastoreSession m_session;
};

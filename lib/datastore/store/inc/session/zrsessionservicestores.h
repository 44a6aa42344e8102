#pragma once
// What the datastore services below the session layer need of the datastore
// and get from here, each over a datastore session of its own routed by a
// volume manager:
//
//   ZrSessionQuotaStore          the quota manager's record store (blocking
//                                get and save; token agent
//                                "datastoreQuotaManager", superuser).
//   ZrSessionAllocatorServices   the datastore allocator's services: the
//                                root volume is the volume mounted at "/";
//                                this layer knows no file servers (none is
//                                served, none is next); users are saved
//                                through its session.
//
// The start-up table installs the process's instances (instance()) over the
// process's volume manager; tests build their own over theirs.
//
// Thread safety: every operation may be called from any thread; the
// sessions guard themselves. openSession and closeSession belong to the
// allocator's lifecycle thread.

#include <cstdint>
#include <memory>

#include "services/zrdatastoreallocator.h"
#include "session/zrdatastoresession.h"
#include "volume/zrquotamanager.h"

class ZrLogger;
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

class ZrSessionAllocatorServices : public ZrDatastoreAllocator::Services {
 public:
  // The process's services over the process's volume manager; created on
  // first use, never destroyed.
  static ZrSessionAllocatorServices* instance();

  explicit ZrSessionAllocatorServices(ZrVolumeManager& volumeManager);
  ~ZrSessionAllocatorServices() override;

  // Throws the volume manager's ZrVolumeException when nothing is mounted
  // at "/".
  int32_t getRootVolumeId() override;
  bool servesFileServer(const ZrDsId& fileServerPath) override;
  ZrDsId nextFileServerPath() override;
  void openSession(const ZrAuthToken& token) override;
  void closeSession() override;
  // Saves at once; a failure is logged.
  void saveUser(ZrUser& user) override;

 private:
  ZrLogger* const m_log;
  ZrVolumeManager& m_volumeManager;
  ZrDatastoreSession m_session;
};

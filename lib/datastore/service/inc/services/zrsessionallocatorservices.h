#pragma once
// ZrSessionAllocatorServices: the datastore allocator's services over a
// datastore session of its own routed by a volume manager. The root volume is
// the volume mounted at "/"; this layer knows no file servers (none is
// served, none is next); users are saved through its session.
//
// The start-up table installs the process's instance (instance()) over the
// process's volume manager; tests build their own over theirs.
//
// Thread safety: every operation may be called from any thread; the session
// guards itself. openSession and closeSession belong to the allocator's
// lifecycle thread.

#include <cstdint>

#include "services/zrdatastoreallocator.h"
#include "session/zrdatastoresession.h"

class ZrLogger;
class ZrVolumeManager;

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

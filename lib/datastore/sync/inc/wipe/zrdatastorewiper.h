#pragma once
// ZrDatastoreWiper: the wipe handler that erases this computer's datastore
// replica. A wipe runs one query over the whole datastore ("/") for the
// object types the wiper was built with, live and deleted records alike, and
// a ZrDeleteFileListener deletes each object's locally stored file contents
// and purges its record. The datastore mount builds one wiper with the file
// group and folder types (mountTypes).
//
// Each wipe builds its own superuser token ("datastore-wiper"), session,
// query and listener and releases them before it returns, so wipes are
// independent of each other. The session is bound to the volume the wiper
// was given (the local replica), else routed by the process's volume
// manager.
//
// Thread safety: wipe blocks its caller (the wipe manager's wipe thread)
// until the query has run and every callback has been delivered; the
// callbacks run on the callback task manager, which must not be the
// caller's only thread.

#include <vector>

#include "wipe/zrwiperequesthandler.h"

class ZrObjectType;
class ZrTaskManager;
class ZrVolume;

class ZrDatastoreWiper : public ZrWipeRequestHandler {
 public:
  // Types are purged in this order; neither they, the volume nor the task
  // manager are owned. A null manager runs callbacks on the default pool.
  ZrDatastoreWiper(std::vector<const ZrObjectType*> types, ZrVolume* volume = nullptr,
                   ZrTaskManager* callbackManager = nullptr);
  ~ZrDatastoreWiper() override;

  // The file group and folder types, in that order.
  static std::vector<const ZrObjectType*> mountTypes();

  // Reports no counts; the device is named in the logs only. Throws
  // ZrDatastoreException when the query could not run, so that the wipe
  // manager counts the replica as not wiped.
  void wipe(ZrDsId deviceDsId, ZrWipeStatusUpdater* wipeManager) override;

 private:
  const std::vector<const ZrObjectType*> m_types;
  ZrVolume* const m_volume;
  ZrTaskManager* const m_callbackManager;
};

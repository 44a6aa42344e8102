#pragma once
// A client volume in memory for the engine's datastore-side tests: the
// datastore's and the cloud library's record types registered, the user's
// bucket 12 logged in for the DsId manager with its quota record, a pool
// for session callbacks
// and a session over the volume opened as superuser. Records are read and
// written through the session. The query manager's context over the volume
// comes from queryContext.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "object/zrobjectmanager.h"
#include "query/zrfsquerycontext.h"
#include "record/zrobjecttype.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"
#include "zrkingfisherobjecttypes.h"

namespace zrfstest {

constexpr int32_t kUserBucket = 12;
constexpr uint32_t kVolumeId = 7;

inline ZrDsId userPath(const std::wstring& leaf) { return ZrDsId(L"/zr/12/" + leaf); }

inline const ZrObjectType& typeOf(const wchar_t* name) {
  return ZrObjectManager::instance().getFactory(name).getObjectType();
}

struct VolumeFixture {
  VolumeFixture() {
    zrlocalvolumetest::prepareTypes();
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->setLoginBucketProvider([] { return kUserBucket; });
    pool.start();
    // The bucket's quota record, which a replica holds once its bucket is
    // synced (the volume's batched removals adjust it).
    zrlocalvolumetest::openSeeded(
        rig, store, kVolumeId, false,
        {{zrlocalvolumetest::quotaPathOf(kUserBucket), zrlocalvolumetest::quotaRecordOf(kUserBucket)}});
    session = std::make_unique<ZrDatastoreSession>(rig.volume.get(), &pool, ZrDsId(L"/zr/12"));
    session->open(zrlocalvolumetest::superUser());
  }
  ~VolumeFixture() {
    session.reset();
    rig.volume.reset();
    pool.stop();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }

  // Saves the object through the session; its stored change ids are read
  // back into it.
  void save(ZrDatastoreObject& object) { ASSERT_EQ(session->saveObject(object), ZrVolume::OK); }
  std::unique_ptr<ZrDatastoreObject> read(const ZrDsId& id) {
    std::unique_ptr<ZrDatastoreObject> object;
    if (session->getObject(object, id) != ZrVolume::OK) return nullptr;
    return object;
  }

  // The query manager's context over the volume, both of its pools this
  // fixture's, with the change-id manager, the database and the workspace
  // id given; the receivers are left to the test.
  ZrFsQueryContext queryContext(ZrClientChidManager& chids, ZrFsDb& db, const ZrDsId& workspace) {
    ZrFsQueryContext context;
    context.fsPool = &pool;
    context.defaultPool = &pool;
    context.volume = rig.volume.get();
    context.logins = &rig.logins;
    context.chids = &chids;
    context.db = &db;
    context.localWorkspaceId = [workspace] { return workspace; };
    return context;
  }

  zrlocalvolumetest::MemStore store;
  zrlocalvolumetest::VolumeRig rig;
  ZrThreadTaskManager pool{L"FsVolumeFixturePool"};
  std::unique_ptr<ZrDatastoreSession> session;
};

}  // namespace zrfstest

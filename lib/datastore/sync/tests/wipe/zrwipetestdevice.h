#pragma once
// The base of the wipe manager's test fixtures: a manual clock, a client
// volume in memory that holds the device's record, a pool and a superuser
// session over the volume. A fixture calls openDevice from SetUp and
// closeDevice from TearDown, after it has freed what uses them (its
// manager).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrclock.h"

namespace zrwipetest {

constexpr uint32_t kVolumeId = 11;
const ZrDsId kDevice(L"/zr/12/device");

class WipeTestDevice : public testing::Test {
 protected:
  explicit WipeTestDevice(const wchar_t* poolName) : pool(poolName) {}

  void openDevice() {
    zrlocalvolumetest::prepareTypes();
    pool.start();
    ZrDatastoreObject device;
    device.setDsId(kDevice);
    zrlocalvolumetest::openSeeded(rig, store, kVolumeId, false, {{kDevice, device.getRecord()}});
    session = std::make_unique<ZrDatastoreSession>(rig.volume.get(), &pool);
    session->open(zrlocalvolumetest::superUser());
  }
  void closeDevice() {
    session.reset();
    rig.volume.reset();
    pool.stop();
  }

  ZrManualClock clock;
  ZrClock::ScopedOverride useClock{clock};
  zrlocalvolumetest::MemStore store;
  zrlocalvolumetest::VolumeRig rig;
  ZrThreadTaskManager pool;
  std::unique_ptr<ZrDatastoreSession> session;
};

}  // namespace zrwipetest

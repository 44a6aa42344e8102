// Workspaces: the record after the collection's fields with its defaults and
// local flags, through the three stores; the device type's range; the two
// pseudo-workspaces; and the root-folder vector made ready only on a bound
// workspace with an id.

#include "workspace/zrworkspace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrrefvector.h"
#include "dsobject/zrtestresultset.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "login/zrloginmanager.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrrecordwire.h"
#include "test_support/zrrecordwithout.h"
#include "zrkingfisherobjecttypes.h"

namespace zrworkspace_test {
namespace {

constexpr uint64_t kComputerId = 0x9ABCDEF0u;
constexpr uint64_t kMacAddress = 0xF0E1D2C3B4A59687ull;  // top bit set: stays unsigned
constexpr int64_t kLastUse = 1'765'000'000'123;

std::unique_ptr<ZrWorkspace> fullWorkspace(const ZrDsId& path) {
  auto ws = std::make_unique<ZrWorkspace>();
  ws->setDsId(path);
  ws->setName(L"Laptop");
  ws->setLocalWorkspace(true);
  ws->setComputerId(kComputerId);
  ws->setIcon(3);
  ws->setMacAddress(kMacAddress);
  ws->setUserName(L"ann");
  ws->setVersion(L"4.1.122879");
  ws->setSupportsD2D(true);
  ws->setSupportsRemoteWipe(true);
  ws->setInitialSyncComplete(false);  // written: a record without it loads as true
  ws->setMaxVersion(L"4.2.1");
  ws->setLastUse(kLastUse);
  ws->setDeviceType(6);
  return ws;
}

void expectFullWorkspace(const ZrWorkspace& ws) {
  EXPECT_EQ(ws.getName(), L"Laptop");
  EXPECT_TRUE(ws.isLocalWorkspace());
  EXPECT_EQ(ws.getComputerId(), kComputerId);
  EXPECT_EQ(ws.getIcon(), 3u);
  EXPECT_EQ(ws.getMacAddress(), kMacAddress);
  EXPECT_EQ(ws.getUserName(), L"ann");
  EXPECT_EQ(ws.getVersion(), L"4.1.122879");
  EXPECT_TRUE(ws.supportsD2D());
  EXPECT_TRUE(ws.supportsRemoteWipe());
  EXPECT_FALSE(ws.isInitialSyncComplete());
  EXPECT_EQ(ws.getMaxVersion(), L"4.2.1");
  EXPECT_EQ(ws.getLastUse(), kLastUse);
  EXPECT_EQ(ws.getDeviceType(), 6);
  EXPECT_EQ(ws.getSyncPriority(), ZrWorkspace::kWorkspaceSyncPriority);
}

// The two flags that mark the computer's own facts stay local fields; the
// others keep the flags a field is created with.
void expectFieldFlags(const ZrRecord& record) {
  EXPECT_EQ(record.lookupField("loc_ws").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(record.lookupField("initialSyncComplete").getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(record.lookupField("comp_id").getFlags(), 0);
  EXPECT_EQ(record.lookupField("user_name").getFlags(), 0);
}

class ZrWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }
};

TEST_F(ZrWorkspaceTest, FieldsRoundTripWithTheirKindsAndFlags) {
  std::unique_ptr<ZrWorkspace> ws = fullWorkspace(ZrDsId(L"/zr/7/1_5"));
  const ZrRecord parsed = zrtest::onTheWire(*ws);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrWorkspace.ZrCollection.ZrDatastoreObject");
  expectFieldFlags(parsed);
  uint64_t u64 = 0;
  ASSERT_TRUE(parsed.lookupField("mac_addr").getUInt64(u64));
  EXPECT_EQ(u64, kMacAddress);
  ASSERT_TRUE(parsed.lookupField("comp_id").getUInt64(u64));
  EXPECT_EQ(u64, kComputerId);
  uint32_t u32 = 0;
  ASSERT_TRUE(parsed.lookupField("dev_type").getUInt32(u32));
  EXPECT_EQ(u32, 6u);

  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* back = dynamic_cast<ZrWorkspace*>(object.get());
  ASSERT_NE(back, nullptr);
  expectFullWorkspace(*back);
}

// A new workspace writes only what differs from the load defaults: the
// collection's fields, "sp" 5000 and "initialSyncComplete" false (a record
// without it loads as true).
TEST_F(ZrWorkspaceTest, ANewWorkspaceWritesInitialSyncIncompleteAndTheWorkspacePriority) {
  ZrWorkspace fresh;
  EXPECT_FALSE(fresh.isInitialSyncComplete());
  const ZrRecord parsed = zrtest::onTheWire(fresh);
  bool flag = true;
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "initialSyncComplete", flag), 0);
  EXPECT_FALSE(flag);
  uint32_t sp = 0;
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "sp", sp), 0);
  EXPECT_EQ(sp, 5000u);
  for (const char* key : {"loc_ws", "comp_id", "icon", "mac_addr", "user_name", "ver", "supportsD2D",
                          "supportsRemoteWipe", "max_ver", "last_use", "dev_type"}) {
    EXPECT_FALSE(parsed.lookupField(key).isValid()) << key;
  }

  ZrWorkspace loaded;
  loaded.load(zrtest::recordWithout(parsed, "initialSyncComplete"));
  EXPECT_TRUE(loaded.isInitialSyncComplete());
}

// Each optional field removed from a full record loads as its default; the
// others stay.
TEST_F(ZrWorkspaceTest, MissingFieldsLoadTheirDefaults) {
  const ZrRecord good = zrtest::onTheWire(*fullWorkspace(ZrDsId(L"/zr/7/1_5")));
  struct Case {
    const char* key;
    bool (*isDefault)(const ZrWorkspace&);
  };
  const Case cases[] = {
      {"loc_ws", [](const ZrWorkspace& w) { return !w.isLocalWorkspace(); }},
      {"comp_id", [](const ZrWorkspace& w) { return w.getComputerId() == 0; }},
      {"icon", [](const ZrWorkspace& w) { return w.getIcon() == 0; }},
      {"mac_addr", [](const ZrWorkspace& w) { return w.getMacAddress() == 0; }},
      {"user_name", [](const ZrWorkspace& w) { return w.getUserName().empty(); }},
      {"ver", [](const ZrWorkspace& w) { return w.getVersion().empty(); }},
      {"supportsD2D", [](const ZrWorkspace& w) { return !w.supportsD2D(); }},
      {"supportsRemoteWipe", [](const ZrWorkspace& w) { return !w.supportsRemoteWipe(); }},
      {"initialSyncComplete", [](const ZrWorkspace& w) { return w.isInitialSyncComplete(); }},
      {"max_ver", [](const ZrWorkspace& w) { return w.getMaxVersion().empty(); }},
      {"last_use", [](const ZrWorkspace& w) { return w.getLastUse() == 0; }},
      {"dev_type", [](const ZrWorkspace& w) { return w.getDeviceType() == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ZrWorkspace ws;
    ws.load(zrtest::recordWithout(good, c.key));
    EXPECT_TRUE(c.isDefault(ws));
    EXPECT_EQ(ws.getUserName(), std::string(c.key) == "user_name" ? L"" : L"ann");
  }
}

// Only 0 to 6 are device types: any other stored value, also one that is
// negative once held signed, loads as 0.
TEST_F(ZrWorkspaceTest, DeviceTypesOutOfRangeLoadAsZero) {
  ZrRecord record = zrtest::onTheWire(*fullWorkspace(ZrDsId(L"/zr/7/1_5")));
  const struct {
    uint32_t stored;
    int32_t loaded;
  } cases[] = {{0, 0}, {1, 1}, {6, 6}, {7, 0}, {1000, 0}, {0x7FFFFFFFu, 0}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    record.getField("dev_type").setValue(ZrValue(c.stored), ZrRecordField::kKeepFlags);
    ZrWorkspace ws;
    ws.load(record);
    EXPECT_EQ(ws.getDeviceType(), c.loaded);
  }
}

TEST_F(ZrWorkspaceTest, PseudoWorkspacesAreRecognisedByTheirExactIds) {
  constexpr int32_t kUser = 7;
  ZrDsId web;
  ZrDsIdManager::instance()->getWebWorkspaceDsId(web, kUser);
  ZrDsId bin;
  ZrDsIdManager::instance()->getRecycleBinWorkspaceDsId(bin, kUser);
  ASSERT_EQ(web.getPath(), L"/zr/7/0");
  ASSERT_EQ(bin.getPath(), L"/zr/7/8");

  const struct {
    std::wstring id;
    bool web;
    bool bin;
  } cases[] = {
      {L"/zr/7/0", true, false},  {L"/zr/7/8", false, true},   {L"/zr/7/1_5", false, false},
      {L"/zr/8/0", false, false}, {L"/zr/7/00", false, false}, {L"/zr/7/0/x", false, false},
      {L"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ZrWorkspace ws;
    ws.setDsId(ZrDsId(c.id));
    EXPECT_EQ(ws.isWebWorkspace(kUser), c.web);
    EXPECT_EQ(ws.isRecycleBinWorkspace(kUser), c.bin);
  }

  // Nobody is logged in to this process: the ids are built for user -1, so
  // the user's own pseudo-workspaces are not recognised.
  ASSERT_EQ(ZrLoginManager::instance()->getUserId(), -1);
  ZrWorkspace ws;
  ws.setDsId(web);
  EXPECT_FALSE(ws.isWebWorkspace());
  ws.setDsId(bin);
  EXPECT_FALSE(ws.isRecycleBinWorkspace());
}

TEST_F(ZrWorkspaceTest, RootFolderVectorIsPreparedOnlyOnABoundWorkspaceWithAnId) {
  zrtest::TestResultSet set;
  ZrWorkspace unbound;
  unbound.setDsId(ZrDsId(L"/zr/7/1_5"));
  EXPECT_EQ(unbound.prepareRootFolderVector(), ZrWorkspace::kNotBound);
  EXPECT_FALSE(unbound.getRootFolderVector().isOpen());

  ZrWorkspace nameless;
  nameless.setResultSet(set.rs.get());
  EXPECT_EQ(nameless.watchRootFolders(), ZrWorkspace::kNoDsId);

  ZrWorkspace bound;
  bound.setDsId(ZrDsId(L"/zr/7/1_6"));
  bound.setResultSet(set.rs.get());
  EXPECT_EQ(bound.prepareRootFolderVector(), ZrWorkspace::kPrepared);
  EXPECT_TRUE(bound.getRootFolderVector().isOpen());
  EXPECT_EQ(bound.getRootFolderVector().getName(), L"rootfolder");
  EXPECT_EQ(&bound.getRefVector(L"rootfolder"), &bound.getRootFolderVector());
}

// ---- Through the three stores ----

template <class Store>
class ZrWorkspaceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    zrRegisterKingfisherObjectTypes();
  }
  void TearDown() override { m_rig.volume.reset(); }

  Store m_store;
  zrlocalvolumetest::VolumeRig m_rig;
};

using Stores =
    ::testing::Types<zrlocalvolumetest::MemStore, zrlocalvolumetest::BdbStore, zrlocalvolumetest::SqliteStore>;
TYPED_TEST_SUITE(ZrWorkspaceStoreTest, Stores);

TYPED_TEST(ZrWorkspaceStoreTest, StoredWorkspaceLoadsBackWithEveryField) {
  const ZrDsId full(L"/zr/12/1_1");
  const ZrDsId fresh(L"/zr/12/1_2");
  ZrWorkspace freshWorkspace;
  freshWorkspace.setDsId(fresh);
  ZrLocalVolume& volume =
      zrlocalvolumetest::openSeeded(this->m_rig, this->m_store, 7, false,
                                    {{full, fullWorkspace(full)->getRecord()}, {fresh, freshWorkspace.getRecord()}});

  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(ZrVolume::OK, zrlocalvolumetest::readObjectLocked(volume, full, object));
  auto* back = dynamic_cast<ZrWorkspace*>(object.get());
  ASSERT_NE(back, nullptr);
  expectFullWorkspace(*back);
  std::unique_ptr<ZrRecord> stored = zrlocalvolumetest::storedRecord(volume, full);
  ASSERT_TRUE(stored);
  expectFieldFlags(*stored);

  ASSERT_EQ(ZrVolume::OK, zrlocalvolumetest::readObjectLocked(volume, fresh, object));
  back = dynamic_cast<ZrWorkspace*>(object.get());
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->isInitialSyncComplete());
  EXPECT_FALSE(back->isLocalWorkspace());
  EXPECT_EQ(back->getDeviceType(), 0);
  EXPECT_EQ(back->getSyncPriority(), 5000u);
}

}  // namespace
}  // namespace zrworkspace_test

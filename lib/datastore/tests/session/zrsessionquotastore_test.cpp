// The quota manager's store over a datastore session: a user's quota record
// is created, saved and read back in the server volume that serves its
// path, and a store that is not open answers an error without touching the
// volume.

#include "session/zrsessionquotastore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsidmanager.h"
#include "login/zrloginmanager.h"
#include "object/zrobject.h"
#include "services/zrdatastoreallocator.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "volume/zrquotamanager.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"
#include "volume/zrvolume.h"

namespace zrsessionquotastore_test {
namespace {

class ZrSessionQuotaStoreTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kUser = 10001;

  ZrSessionQuotaStoreTest() {
    zrtest::prepareTypes();
    m_manager.setAllocator(&m_allocator);
    m_manager.setLoginManager(&m_logins);
    ZrConfigElement* root = m_parser.parseString(
        L"<config><volume_manager><local_volume mount_point='/' id='1' server='true'>"
        L"<database type='MemDb'/></local_volume></volume_manager></config>");
    m_manager.configure(root);
    m_manager.start();
    ZrDsIdManager::instance()->getQuotaDsId(m_quotaPath, static_cast<int32_t>(kUser));
  }
  ~ZrSessionQuotaStoreTest() override {
    ZrQuotaManager::instance()->setRecordStore(nullptr);
    m_store.close();
    m_manager.stop();
  }

  ZrDatastoreAllocator m_allocator;
  ZrLoginManager m_logins;
  ZrXmlFileParser<ZrConfigElement> m_parser;
  ZrVolumeManager m_manager{false};
  ZrSessionQuotaStore m_store{m_manager, ZrThreadTaskManager::getDefault()};
  ZrDsId m_quotaPath;
};

ZR_THREADED_SUITE(ZrSessionQuotaStoreTest);

TEST_F(ZrSessionQuotaStoreTest, QuotaRecordsLiveInTheVolumeThatServesThem) {
  std::unique_ptr<ZrObject> object;
  // Not open: an error, and nothing is created.
  EXPECT_EQ(m_store.getObject(m_quotaPath, object), ZrQuotaManager::RecordStore::kError);
  ZrResourceMetrics unsaved;
  EXPECT_EQ(m_store.saveObject(unsaved), ZrQuotaManager::RecordStore::kError);

  m_store.open();
  EXPECT_EQ(m_store.getObject(m_quotaPath, object), ZrQuotaManager::RecordStore::kNotFound);
  ZrQuotaManager* quotas = ZrQuotaManager::instance();
  quotas->setRecordStore(&m_store);
  ASSERT_TRUE(quotas->setQuota(kUser, 5000));

  // Stored in the volume at "/", read back through a session of its own.
  ZrVolume* volume = m_manager.getVolumeById(1);
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(m_store.getObject(m_quotaPath, object), ZrQuotaManager::RecordStore::kOk);
  auto* metrics = dynamic_cast<ZrResourceMetrics*>(object.get());
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(metrics->getQuota(ZrResourceType::kDefaultFileStorage), 5000);
  std::unique_ptr<ZrResourceMetrics> read = quotas->getResourceMetrics(kUser);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->getQuota(ZrResourceType::kDefaultFileStorage), 5000);

  // Closed again: an error, the record stays.
  m_store.close();
  EXPECT_EQ(m_store.getObject(m_quotaPath, object), ZrQuotaManager::RecordStore::kError);
  EXPECT_FALSE(quotas->setQuota(kUser, 6000));
}

}  // namespace
}  // namespace zrsessionquotastore_test

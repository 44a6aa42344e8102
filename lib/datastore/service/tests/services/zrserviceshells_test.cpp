// The service-side shells of the datastore (log requests, thumbnails, client
// event aggregation): created and registered by the start-up table in their
// places, every lifecycle phase runs without effect; and the tag manager the
// local volume consults holds no rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lifecycle/zrlifecyclelistener.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "localvolume/zrtagmanager.h"
#include "login/zrauthtoken.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "services/zrclienteventaggregator.h"
#include "services/zrlogrequestmanager.h"
#include "services/zrthumbnailmanager.h"
#include "session/zrdatastoresession.h"
#include "zrcorecomponents.h"
#include "zrdatastorecomponents.h"

namespace zrserviceshells_test {
namespace {

TEST(DatastoreServiceShells, StartUpRegistersThemInOrderAndTheirPhasesDoNothing) {
  zrRegisterDatastoreCoreComponents();
  ZrLifecycleManager core;
  registerCoreComponents(&core);
  std::vector<std::wstring> names;
  for (const ZrLifecycleListener* listener : core.getListeners()) names.push_back(listener->lifecycleName());
  auto position = [&names](const wchar_t* name) {
    EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(position(L"ZrLogRequestManager"), position(L"ZrQuotaManager"));
  EXPECT_LT(position(L"ZrQuotaManager"), position(L"ZrThumbnailManager"));
  EXPECT_LT(position(L"ZrThumbnailManager"), position(L"ZrCURLLifecycle"));
  EXPECT_LT(position(L"ZrCURLLifecycle"), position(L"ZrClientEventAggregator"));

  // The log-request manager's own session, opened with the internal token.
  auto* session = dynamic_cast<ZrDatastoreSession*>(ZrLogRequestManager::instance()->session());
  ASSERT_NE(nullptr, session);
  EXPECT_TRUE(session->isOpen());
  EXPECT_EQ(L"datastoreLogRequestManager", session->getToken().getAgentName());
  EXPECT_EQ(0, session->getToken().getUserId());
  EXPECT_TRUE(session->getToken().isSuperUser());

  ZrLifecycleManager shells;
  shells.addListener(ZrLogRequestManager::instance());
  shells.addListener(ZrThumbnailManager::instance());
  shells.addListener(ZrClientEventAggregator::instance());
  EXPECT_EQ(0, shells.initialize());
  EXPECT_EQ(0, shells.start());
  EXPECT_FALSE(ZrClientEventAggregator::instance()->isRunning());
  EXPECT_EQ(0, shells.stop());
  EXPECT_EQ(0, shells.cleanup());
  EXPECT_FALSE(ZrThumbnailManager::instance()->hasDatabase());

  // No rules: a record the local volume saves goes untagged.
  ZrRecord record;
  ZrRecordAccess::setString(record, "dn", L"a", 0);
  const ZrRecord before(record);
  EXPECT_FALSE(ZrTagManager::instance().tagRecord(record));
  EXPECT_EQ(before.usedFieldCount(), record.usedFieldCount());
}

}  // namespace
}  // namespace zrserviceshells_test

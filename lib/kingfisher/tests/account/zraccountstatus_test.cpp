// The account's status records: the larch generation's beta status and the
// subscription status with its defaults.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/zrlarchbetastatus.h"
#include "account/zrsubscriptionstatus.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "field/zrcloudrecordfields.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrrecordwire.h"
#include "test_support/zrrecordwithout.h"
#include "text/zrunicode.h"
#include "zrkingfisherobjecttypes.h"

namespace zraccountstatus_test {
namespace {

using zrtest::recordWithout;

std::string failureOf(ZrObject& object, const ZrRecord& record) {
  try {
    object.load(record);
  } catch (const ZrRecordException& e) {
    return zr::toNarrow(e.message());
  }
  return "";
}

class ZrAccountStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrRegisterKingfisherObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }
};

TEST_F(ZrAccountStatusTest, LarchBetaStatusLivesBelowTheBucketAndNeedsBothFlags) {
  EXPECT_EQ(ZrLarchBetaStatus::larchBetaStatusDsId(7).getPath(), L"/zr/7/larch_beta");
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, 123456);
  EXPECT_EQ(ZrLarchBetaStatus::larchBetaStatusDsId(123456).getPath(), working.getPath() + L"/larch_beta");

  ZrLarchBetaStatus status;
  status.setDsId(ZrLarchBetaStatus::larchBetaStatusDsId(7));
  status.setLarchAllowed(true);
  const ZrRecord parsed = zrtest::onTheWire(status);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrLarchBetaStatus.ZrDatastoreObject");
  bool flag = false;
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "larch_allowed", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "larch_en", flag), 0);
  EXPECT_FALSE(flag);
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* loaded = dynamic_cast<ZrLarchBetaStatus*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->isLarchAllowed());
  EXPECT_FALSE(loaded->isLarchEnabled());

  for (const char* key : {"larch_allowed", "larch_en"}) {
    ZrLarchBetaStatus incomplete;
    EXPECT_EQ(failureOf(incomplete, recordWithout(parsed, key)),
              std::string("exchange of ") + key + " failed with status 2");
  }
}

TEST_F(ZrAccountStatusTest, SubscriptionStatusRoundTrip) {
  ZrSubscriptionStatus status;
  status.setStatus(4);
  status.setTrialDaysLeft(-3);
  status.setTrialOverDismissed(true);
  status.setSubEndingSoonDismissed(true);
  status.setPartnerCode(L"acme");
  status.setMaxUploadRate(0);
  status.setMaxWorkspaces(12);
  status.setGroupUserType(2);
  status.setFreeAccount(true);
  status.setMaxPlSize(-1);
  status.setHasSeenQuotaUpgradeOffer(true);
  const ZrRecord parsed = zrtest::onTheWire(status);
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrSubscriptionStatus.ZrDatastoreObject");

  uint8_t u8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  bool flag = false;
  std::wstring text;
  ASSERT_EQ(zr_cloud_fields::getUInt8(parsed, "status", u8), 0);
  EXPECT_EQ(u8, 4);
  ASSERT_EQ(zr_cloud_fields::getInt16(parsed, "trial_days_left", i16), 0);
  EXPECT_EQ(i16, -3);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "trial_over_dismissed", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "sub_ending_soon_dismissed", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getString(parsed, "partner_code", text), 0);
  EXPECT_EQ(text, L"acme");
  ASSERT_EQ(zr_cloud_fields::getUInt8(parsed, "max_upload_rate", u8), 0);
  EXPECT_EQ(u8, 0);
  ASSERT_EQ(ZrRecordAccess::getSignedInt32(parsed, "max_workspaces", i32), 0);
  EXPECT_EQ(i32, 12);
  ASSERT_EQ(zr_cloud_fields::getUInt8(parsed, "group_user_type", u8), 0);
  EXPECT_EQ(u8, 2);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "free_account", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getSignedInt32(parsed, "max_pl_sz", i32), 0);
  EXPECT_EQ(i32, -1);
  ASSERT_EQ(ZrRecordAccess::getBool(parsed, "has_seen_quota_upgrade_offer", flag), 0);
  EXPECT_TRUE(flag);
  ASSERT_EQ(ZrRecordAccess::getInt32(parsed, "sp", u32), 0);
  EXPECT_EQ(u32, 5000u);
  // Flags at their defaults stay out of the record.
  for (const char* key : {"user_verified", "has_upgraded_to_larch", "has_seen_upgrade_offer"}) {
    EXPECT_FALSE(parsed.lookupField(key).isValid()) << key;
  }

  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(parsed);
  auto* loaded = dynamic_cast<ZrSubscriptionStatus*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getStatus(), 4);
  EXPECT_EQ(loaded->getTrialDaysLeft(), -3);
  EXPECT_TRUE(loaded->isTrialOverDismissed());
  EXPECT_FALSE(loaded->isTrialEndingDismissed());
  EXPECT_TRUE(loaded->isSubEndingSoonDismissed());
  EXPECT_EQ(loaded->getPartnerCode(), L"acme");
  EXPECT_EQ(loaded->getMaxUploadRate(), 0);
  EXPECT_EQ(loaded->getMaxWorkspaces(), 12);
  EXPECT_EQ(loaded->getGroupUserType(), 2);
  EXPECT_TRUE(loaded->isFreeAccount());
  EXPECT_EQ(loaded->getMaxPlSize(), -1);
  EXPECT_TRUE(loaded->hasSeenQuotaUpgradeOffer());
  EXPECT_EQ(loaded->getSyncPriority(), 5000u);
}

// Each field removed from a full record: the required ones refuse the
// record, the optional ones take their defaults.
TEST_F(ZrAccountStatusTest, SubscriptionStatusFieldsMissingOnLoad) {
  ZrSubscriptionStatus full;
  full.setStatus(1);
  full.setTrialDaysLeft(9);
  full.setPartnerCode(L"acme");
  full.setMaxUploadRate(50);
  full.setMaxWorkspaces(3);
  full.setGroupUserType(1);
  full.setFreeAccount(true);
  full.setMaxPlSize(100);
  full.setUserVerified(true);
  const ZrRecord good = zrtest::onTheWire(full);

  const char* const required[] = {"status",
                                  "trial_days_left",
                                  "trial_ending_dismissed",
                                  "trial_ending_soon_dismissed",
                                  "trial_over_dismissed",
                                  "sub_ending_dismissed",
                                  "sub_ending_soon_dismissed",
                                  "sub_over_dismissed"};
  for (const char* key : required) {
    ZrSubscriptionStatus status;
    EXPECT_EQ(failureOf(status, recordWithout(good, key)), std::string("exchange of ") + key + " failed with status 2");
  }

  ZrSubscriptionStatus status;
  status.load(recordWithout(good, "max_upload_rate"));
  EXPECT_EQ(status.getMaxUploadRate(), 100);
  EXPECT_EQ(status.getMaxWorkspaces(), 3);
  status.load(recordWithout(good, "max_workspaces"));
  EXPECT_EQ(status.getMaxWorkspaces(), -1);
  EXPECT_EQ(status.getMaxPlSize(), 100);
  status.load(recordWithout(good, "max_pl_sz"));
  EXPECT_EQ(status.getMaxPlSize(), 2048);
  status.load(recordWithout(good, "partner_code"));
  EXPECT_TRUE(status.getPartnerCode().empty());
  status.load(recordWithout(good, "group_user_type"));
  EXPECT_EQ(status.getGroupUserType(), 0);
  status.load(recordWithout(good, "user_verified"));
  EXPECT_FALSE(status.isUserVerified());
  EXPECT_TRUE(status.isFreeAccount());
  EXPECT_EQ(status.getTrialDaysLeft(), 9);
}

}  // namespace
}  // namespace zraccountstatus_test

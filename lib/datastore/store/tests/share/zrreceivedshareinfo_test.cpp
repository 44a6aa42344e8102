#include "share/zrreceivedshareinfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../acl/zracltestutil.h"
#include "crypto/zrhash.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

namespace zrreceivedshareinfo_test {
namespace {

class ReceivedShareInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }
};

TEST_F(ReceivedShareInfoTest, DescribesAndHashesTheVisibleState) {
  ZrReceivedShareInfo info;
  info.setUnread(true);
  info.setRecvTime(5);
  EXPECT_EQ(info.describeShare(), L"unread;time received=5;permissions=;colperms=0;");
  EXPECT_EQ(info.computeShareHash(), L"05018AC34D0D4A9131C7F6606D72E6A0");  // MD5 of the description

  info.setHidden(true);
  info.setNotified(true);
  info.setRecvTime(1700000000);
  info.getPermissionsSet().setPermission(L"graveyard", 1);
  info.getPermissionsSet().setPermission(L"filefolder", 3);
  info.getPermissionsSet().setCollectionPermissions(2);
  EXPECT_EQ(info.describeShare(),
            L"hidden;unread;notified;time received=1700000000;permissions=filefolder,3,graveyard,1,;colperms=2;");
  EXPECT_EQ(info.computeShareHash(), L"B36823C7502095936F43AC7611B63322");
}

TEST_F(ReceivedShareInfoTest, HashCoversTheWholeDescriptionWithNonAsciiKeys) {
  // Keys outside ASCII make the UTF-8 form longer than the character count;
  // the hash still covers its end, so a change of the collection value shows.
  ZrReceivedShareInfo info;
  info.getPermissionsSet().setPermission(L"\u00e9t\u00e9\u00e0\u00e8", 1);
  const std::wstring before = info.computeShareHash();
  info.getPermissionsSet().setCollectionPermissions(3);
  EXPECT_NE(info.computeShareHash(), before);

  const std::string utf8 = zr::toNarrow(info.describeShare());
  uint8_t digest[16];
  ASSERT_TRUE(ZrHash::instance()->digest(ZrHash::kMd5, nullptr, 0, utf8.data(), utf8.size(), digest));
  EXPECT_EQ(info.computeShareHash(), ZrHash::toHex(digest, 16));
}

TEST_F(ReceivedShareInfoTest, DefaultPermsComesFromTheUniquePartOfAValidId) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"", false},
      {L"/zr/12/ri_default_perms_40_7_300", true},
      {L"/zr/12/ri_sharefolder_perms_40_7_300", false},
      {L"default_perms", false},  // not a DsId
      {L"/other/12/ri_default_perms", false},
  };
  for (const auto& [id, expected] : cases) {
    ZrReceivedShareInfo info;
    info.setDsId(ZrDsId(id));
    EXPECT_EQ(info.isDefaultPerms(), expected) << id;
  }
  EXPECT_EQ(getReceivedShareInfoDsId(12, L"default_perms", 40, L"7_300").getPath(),
            L"/zr/12/ri_default_perms_40_7_300");
}

TEST_F(ReceivedShareInfoTest, RoundTripsAndDefaultsOptionalFields) {
  ZrReceivedShareInfo info;
  info.setRecvTime(77);
  info.setHidden(true);
  info.setModified(true);
  info.setNoti(true);
  info.setSyncStatus(4);
  info.getPermissionsSet().setPermission(L"filefolder", 3);
  info.setLocalShareHash(info.computeShareHash());
  ZrRecord parsed;
  std::unique_ptr<ZrObject> object = zrtest::roundTrip(info, &parsed);
  auto* loaded = dynamic_cast<ZrReceivedShareInfo*>(object.get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getObjectType().getTypePath(), L"ZrReceivedShareInfo.ZrDatastoreObject");
  EXPECT_EQ(loaded->getRecvTime(), 77);
  EXPECT_TRUE(loaded->isHidden());
  EXPECT_TRUE(loaded->isModified());
  EXPECT_TRUE(loaded->getNoti());
  EXPECT_EQ(loaded->getSyncStatus(), 4);
  EXPECT_TRUE(loaded->getPermissionsSet().equals(info.getPermissionsSet()));
  EXPECT_EQ(loaded->getLocalShareHash(), info.computeShareHash());
  EXPECT_EQ(loaded->computeShareHash(), loaded->getLocalShareHash());
  EXPECT_EQ(parsed.lookupField("syncStatus").getFlags() & ZrRecordField::kLocal, ZrRecordField::kLocal);

  // A fresh object writes its sync status 0 but no empty permission set;
  // a record without them loads -1 and the empty set.
  ZrRecord fresh;
  ZrReceivedShareInfo().save(fresh);
  int32_t status = -5;
  EXPECT_EQ(ZrRecordAccess::getSignedInt32(fresh, "syncStatus", status), ZrRecordAccess::kFound);
  EXPECT_EQ(status, 0);
  for (const char* absent : {"permset", "modified", "noti", "local_share_hash"}) {
    EXPECT_FALSE(fresh.lookupField(absent).isValid()) << absent;
  }
  ZrRecord sparse;
  ZrDatastoreObject().save(sparse);
  ZrRecordAccess::setInt64(sparse, "recv_time", 1, ZrRecordAccess::kKeepFlags);
  for (const char* name : {"unread", "notified", "hidden"}) {
    ZrRecordAccess::setBool(sparse, name, false, ZrRecordAccess::kKeepFlags);
  }
  ZrReceivedShareInfo fromSparse;
  fromSparse.getPermissionsSet().setPermission(L"x", 1);
  fromSparse.load(sparse);
  EXPECT_EQ(fromSparse.getSyncStatus(), -1);
  EXPECT_EQ(fromSparse.getPermissionsSet().size(), 0u);

  // A permission set that cannot be loaded becomes the empty set.
  ZrRecord damaged = parsed;
  ZrRecord brokenSet;
  ZrRecordAccess::setString(brokenSet, "col_perms", L"not a number", ZrRecordAccess::kKeepFlags);
  damaged.getField("permset").setRecord(brokenSet, ZrRecordAccess::kKeepFlags);
  ZrReceivedShareInfo fromDamaged;
  EXPECT_NO_THROW(fromDamaged.load(damaged));
  EXPECT_EQ(fromDamaged.getPermissionsSet().size(), 0u);
  EXPECT_EQ(fromDamaged.getRecvTime(), 77);

  // "unread" is required.
  ZrRecord noUnread;
  ZrDatastoreObject().save(noUnread);
  ZrRecordAccess::setInt64(noUnread, "recv_time", 1, ZrRecordAccess::kKeepFlags);
  try {
    ZrReceivedShareInfo().load(noUnread);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of unread failed with status 2");
  }
}

}  // namespace
}  // namespace zrreceivedshareinfo_test

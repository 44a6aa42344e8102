#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../acl/zracltestutil.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "share/zrpermsetupdaterequest.h"
#include "share/zrsharelistaddrequest.h"
#include "share/zrsharelistelem.h"
#include "share/zrsharelistrmvrequest.h"
#include "share/zrshareupdatenotificationrequest.h"
#include "share/zrunresolvedshare.h"

namespace zrsharerequest_test {
namespace {

const ZrDsId kFolderA(L"/zr/12/5_100");
const ZrDsId kFolderB(L"/zr/12/5_200");
const ZrDsId kFolderC(L"/zr/40/7_300");

class ShareRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { zrtest::registerAclTypes(); }

  static std::vector<std::wstring> paths(const ZrShareRequestBase& request) {
    std::vector<std::wstring> out;
    for (const auto& id : request.getColPaths()) out.push_back(id.getPath());
    return out;
  }
  // The memberships that are not removed, by key.
  static std::vector<std::wstring> liveMemberships(const ZrDatastoreObject& object) {
    std::vector<std::wstring> keys;
    for (const auto& [key, m] : object.getMemberships()) {
      if (!m.isRemoved()) keys.push_back(key);
    }
    return keys;
  }
  template <class T>
  static std::unique_ptr<T> roundTripAs(T& object) {
    std::unique_ptr<ZrObject> loaded = zrtest::roundTrip(object);
    T* typed = dynamic_cast<T*>(loaded.get());
    if (typed == nullptr) return nullptr;
    loaded.release();
    return std::unique_ptr<T>(typed);
  }
};

TEST_F(ShareRequestTest, ColPathsAreAnIndexedListEndedByANull) {
  ZrShareListAddRequest request;
  for (const ZrDsId& id : {kFolderA, kFolderB, kFolderC}) request.addColPath(id);
  ZrRecord record;
  request.save(record);

  ZrRecord nested(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("col_paths").getRecord(nested));
  std::vector<std::pair<std::string, int>> fields;
  for (ZrRecordFieldIterator it = nested.beginFields(); it.hasNext(); ++it) {
    it.next();
    fields.emplace_back(it.field().getName(), it.field().getType());
  }
  const std::vector<std::pair<std::string, int>> expected = {{"0000000000", ZrValue::kPath},
                                                             {"0000000001", ZrValue::kPath},
                                                             {"0000000002", ZrValue::kPath},
                                                             {"0000000003", ZrValue::kNull}};
  EXPECT_EQ(fields, expected);
  ZrPath second;
  ASSERT_TRUE(nested.lookupField("0000000001").getPath(second));
  EXPECT_EQ(second.getPath(), kFolderB.getPath());

  auto loaded = roundTripAs(request);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(paths(*loaded), (std::vector<std::wstring>{kFolderA.getPath(), kFolderB.getPath(), kFolderC.getPath()}));

  // A save after removing targets rebuilds the list: no stale element is left.
  request.removeColPath(kFolderB);
  request.removeColPath(kFolderC);
  request.save(record);
  ZrShareListAddRequest reloaded;
  reloaded.load(record);
  EXPECT_EQ(paths(reloaded), (std::vector<std::wstring>{kFolderA.getPath()}));
}

TEST_F(ShareRequestTest, ColPathsLoadingStopsAtTheFirstGapAndRejectsAMissingList) {
  ZrShareListRmvRequest request;
  for (const ZrDsId& id : {kFolderA, kFolderB, kFolderC}) request.addColPath(id);
  ZrRecord record;
  request.save(record);

  const struct {
    const char* field;
    ZrValue value;
    size_t count;
  } gaps[] = {
      {"0000000001", ZrValue(), 1},
      {"0000000001", ZrValue(uint32_t{7}), 1},  // not a path
      {"0000000000", ZrValue(), 0},
  };
  for (const auto& gap : gaps) {
    ZrRecord damaged = record;
    ZrRecordField field = damaged.getField("col_paths");
    ZrRecord nested(ZrRecord::kUnbound);
    field.bindRecord(nested);
    nested.getField(gap.field).setValue(gap.value, ZrRecordAccess::kKeepFlags);
    ZrShareListRmvRequest loaded;
    loaded.load(damaged);
    EXPECT_EQ(loaded.getColPaths().size(), gap.count) << gap.field;
  }

  // A list that is no nested record fails with status 1, a missing one with 2.
  ZrRecord notARecord = record;
  ZrRecordAccess::setString(notARecord, "col_paths", L"x", ZrRecordAccess::kKeepFlags);
  try {
    ZrShareListRmvRequest().load(notARecord);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of col_paths failed with status 1");
  }
  ZrRecord missing;
  ZrDatastoreObject().save(missing);
  ZrRecordAccess::setInt32(missing, "status_code", 1, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setString(missing, "status_txt", L"", ZrRecordAccess::kKeepFlags);
  try {
    ZrShareListRmvRequest().load(missing);
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of col_paths failed with status 2");
  }
}

TEST_F(ShareRequestTest, TargetsEnterTheTargetVectorOnce) {
  ZrShareListAddRequest add;
  add.addColPath(kFolderA);
  add.addColPath(kFolderA);
  EXPECT_EQ(paths(add), (std::vector<std::wstring>{kFolderA.getPath(), kFolderA.getPath()}));
  EXPECT_EQ(liveMemberships(add), (std::vector<std::wstring>{L"pending_shares$" + kFolderA.getPath()}));

  // Each request class has its own vector; a notification has none.
  ZrShareListRmvRequest rmv;
  rmv.addColPath(kFolderB);
  EXPECT_EQ(liveMemberships(rmv), (std::vector<std::wstring>{L"pending_unshares$" + kFolderB.getPath()}));
  ZrPermSetUpdateRequest update;
  update.addColPath(kFolderB);
  EXPECT_EQ(liveMemberships(update), (std::vector<std::wstring>{L"pending_access_updates$" + kFolderB.getPath()}));
  ZrShareUpdateNotificationRequest notify;
  notify.addMembership(L"sharerequest", ZrDsId(L"/zr/12"), 5, false);
  notify.addColPath(kFolderA);
  EXPECT_EQ(paths(notify), (std::vector<std::wstring>{kFolderA.getPath()}));
  EXPECT_EQ(liveMemberships(notify), (std::vector<std::wstring>{L"sharerequest$/zr/12"}));
  notify.removeColPath(kFolderA);
  EXPECT_TRUE(notify.getColPaths().empty());
  EXPECT_EQ(liveMemberships(notify), (std::vector<std::wstring>{L"sharerequest$/zr/12"}));

  // An unlisted id changes nothing; a listed one goes with its membership.
  add.addColPath(kFolderB);
  add.removeColPath(kFolderC);
  EXPECT_EQ(paths(add).size(), 3u);
  EXPECT_EQ(liveMemberships(add).size(), 2u);
  add.removeColPath(kFolderB);
  EXPECT_EQ(paths(add), (std::vector<std::wstring>{kFolderA.getPath(), kFolderA.getPath()}));
  EXPECT_EQ(liveMemberships(add), (std::vector<std::wstring>{L"pending_shares$" + kFolderA.getPath()}));
  // The membership travels with the request's record.
  auto loaded = roundTripAs(add);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(liveMemberships(*loaded), liveMemberships(add));
}

TEST_F(ShareRequestTest, RequestsRoundTripWithTheirTypes) {
  ZrShareListAddRequest add;
  add.setRecipName(L"Bob@Example.COM");
  add.setPermsetKey(L"sharefolder_perms");
  add.setEmailMsg(L"Hi Bob");
  add.setSendEmail(true);
  add.setNotified(true);
  add.setStatusCode(1);
  add.setStatusText(L"queued");
  add.addColPath(kFolderA);
  EXPECT_EQ(add.getRecipName(), L"bob@example.com");
  auto a = roundTripAs(add);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getObjectType().getTypePath(), L"ZrShareListAddRequest.ZrShareRequestBase.ZrDatastoreObject");
  EXPECT_EQ(a->getRecipName(), L"bob@example.com");
  EXPECT_EQ(a->getPermsetKey(), L"sharefolder_perms");
  EXPECT_EQ(a->getEmailMsg(), L"Hi Bob");
  EXPECT_TRUE(a->getSendEmail());
  EXPECT_TRUE(a->isNotified());
  EXPECT_EQ(a->getStatusCode(), 1u);
  EXPECT_EQ(a->getStatusText(), L"queued");
  EXPECT_EQ(a->getTargetVectorName(), L"pending_shares");

  ZrPermSetUpdateRequest update;
  ZrPermissionsSet set;
  set.setPermission(L"filefolder", 3);
  set.setCollectionPermissions(1);
  update.setPermissionsSet(L"sharefolder_perms", ZrPermissionsSet());
  update.setPermissionsSet(L"sharefolder_perms", set);
  auto u = roundTripAs(update);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->getObjectType().getTypePath(), L"ZrPermSetUpdateRequest.ZrShareRequestBase.ZrDatastoreObject");
  EXPECT_EQ(u->getPermissionSets(), update.getPermissionSets());

  ZrShareUpdateNotificationRequest notify;
  notify.setCcSender(true);
  notify.setEmailBody(L"changed");
  notify.setPermsetKey(L"default_perms");
  auto n = roundTripAs(notify);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->getCcSender());
  EXPECT_EQ(n->getEmailBody(), L"changed");
  EXPECT_EQ(n->getPermsetKey(), L"default_perms");

  // "send_email" is optional for a remove request and required for an add.
  ZrShareListRmvRequest rmv;
  rmv.setRecipName(L"CAROL@x.org");
  rmv.setPermsetKey(L"default_perms");
  ZrRecord record;
  rmv.save(record);
  EXPECT_FALSE(record.lookupField("send_email").isValid());
  ZrShareListRmvRequest loadedRmv;
  loadedRmv.setSendEmail(true);
  loadedRmv.load(record);
  EXPECT_FALSE(loadedRmv.getSendEmail());
  EXPECT_EQ(loadedRmv.getRecipName(), L"carol@x.org");
  try {
    ZrShareListAddRequest().load(record);  // has recip_name and permset_key, no send_email
    ADD_FAILURE() << "loaded";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"exchange of send_email failed with status 2");
  }
}

TEST_F(ShareRequestTest, ShareListElementsAndUnresolvedSharesRoundTrip) {
  ZrShareListElem elem;
  EXPECT_EQ(elem.getSharerId(), -1);
  elem.setSharerId(12);
  elem.setSharerEmail(L"a@b.com");
  elem.setRecipEmail(L"c@d.com");
  auto e = roundTripAs(elem);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->getSharerId(), 12);
  EXPECT_EQ(e->getRecipId(), -1);
  EXPECT_EQ(e->getSharerEmail(), L"a@b.com");
  EXPECT_EQ(e->getRecipEmail(), L"c@d.com");

  ZrUnresolvedShare share;
  share.setRecip(L"new@x.org");
  share.setOwner(12);
  share.setColPath(kFolderA);
  share.setPermsetKey(L"default_perms");
  auto s = roundTripAs(share);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->getObjectType().getTypePath(), L"ZrUnresolvedShare.ZrDatastoreObject");
  EXPECT_EQ(s->getRecip(), L"new@x.org");
  EXPECT_EQ(s->getOwner(), 12);
  EXPECT_EQ(s->getSender(), -1);
  EXPECT_EQ(s->getColPath().getPath(), kFolderA.getPath());
  EXPECT_EQ(s->getPermsetKey(), L"default_perms");

  ZrRecord record;
  share.save(record);
  record.getField("sender").setValue(ZrValue(L"12"), ZrRecordAccess::kKeepFlags);
  EXPECT_THROW(ZrUnresolvedShare().load(record), ZrRecordException);
}

}  // namespace
}  // namespace zrsharerequest_test

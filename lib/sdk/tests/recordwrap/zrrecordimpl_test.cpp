// The record wrapper over a datastore object of a live result set on a local
// volume: identity, name and flags read from the object; user data kept as
// "sdk:" string fields marked synced or local, read back through a cache
// whose texts stay valid; commit saves through the result set's session and
// its live copy follows, while an object of a plain lookup is not saved.

#include "recordwrap/zrrecordimpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "resultset/zrsessionresultset.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrrecordimpl_test {
namespace {

using ZRIMPL::ZrRecordImpl;

ZrDsId at(const std::wstring& leaf) { return ZrDsId(L"/zr/" + std::to_wstring(zrtest::kRigUserId) + L"/" + leaf); }

ZrRecord recordOf(const std::wstring& leaf, const std::wstring& name) {
  ZrDatastoreObject object;
  object.setDsId(at(leaf));
  object.setName(name);
  return object.getRecord();
}

// A volume in memory, a session on it and a result set over the session.
class ZrRecordImplTest : public testing::Test {
 protected:
  void SetUp() override {
    zrlocalvolumetest::prepareTypes();
    m_pool.start();
    ASSERT_TRUE(m_rig.openEmptyInMemory(7, 12000));
    m_session = std::make_unique<ZrDatastoreSession>(m_rig.volume.get(), &m_pool);
    m_session->open(zrlocalvolumetest::superUser());
    m_resultSet = std::make_unique<ZrSessionResultSet>(*m_session);
  }
  void TearDown() override {
    m_resultSet.reset();
    m_session.reset();
    m_rig.volume.reset();
    m_pool.stop();
  }

  // Saves the record and lets the result set hold it, as a query would.
  void store(const ZrRecord& record) {
    ZrRecord copy(record);
    ASSERT_EQ(m_session->saveRecord(copy), ZrVolume::OK);
    m_resultSet->impl().handleUpdate(std::make_unique<ZrRecord>(copy), false);
  }
  std::unique_ptr<ZrRecord> stored(const std::wstring& leaf) {
    std::unique_ptr<ZrRecord> record;
    EXPECT_EQ(m_session->getRecord(record, at(leaf)), ZrVolume::OK);
    return record;
  }

  zrtest::VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"RecordImplTestPool"};
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::unique_ptr<ZrSessionResultSet> m_resultSet;
};

ZR_THREADED_SUITE(ZrRecordImplTest);

TEST_F(ZrRecordImplTest, ReadsIdentityNameAndFlagsOfTheObject) {
  ZrDatastoreObject object;
  ZrRecordImpl empty(&object);
  EXPECT_EQ(empty.getId(), nullptr);
  EXPECT_EQ(empty.getName(), nullptr);
  EXPECT_FALSE(empty.isDeleted());
  EXPECT_FALSE(empty.getFsFlag());
  EXPECT_EQ(empty.getTc(), 0);
  EXPECT_EQ(empty.getDatastoreObject(), &object);

  object.setDsId(at(L"r"));
  object.setDeletedFlag(true);
  object.setFullySynced(true);
  object.setCreationTime(1700000000);
  ZrRecordImpl record(&object);
  record.setName(L"Report");
  EXPECT_EQ(object.getName(), L"Report");
  EXPECT_EQ(std::wstring(record.getId()), at(L"r").getPath());
  EXPECT_STREQ(record.getName(), L"Report");
  EXPECT_TRUE(record.isDeleted());
  EXPECT_TRUE(record.getFsFlag());
  EXPECT_EQ(record.getTc(), 1700000000);
}

TEST_F(ZrRecordImplTest, UserDataLivesInPrefixedStringFieldsWithTheirSyncFlags) {
  ZrDatastoreObject object;
  object.setDsId(at(L"u"));
  ZrRecordImpl record(&object);
  EXPECT_EQ(record.getUserData("color"), nullptr);

  record.setUserData("color", nullptr, false);
  record.setUserData("shade", L"blue", true);
  object.getRecord().getField("sdk:count").setInt32(5, 0);
  const ZrRecordField color = object.getRecord().lookupField("sdk:color");
  const ZrRecordField shade = object.getRecord().lookupField("sdk:shade");
  ASSERT_TRUE(color.isValid());
  ASSERT_TRUE(shade.isValid());
  std::wstring text = L"unset";
  EXPECT_TRUE(color.getString(text));
  EXPECT_EQ(text, L"");
  EXPECT_EQ(color.getFlags(), ZrRecordField::kLocal);
  EXPECT_EQ(shade.getFlags() & ZrRecordField::kLocal, 0);
  EXPECT_FALSE(object.getRecord().lookupField("shade").isValid());

  // Empty, missing and non-string values read as null; texts handed out
  // for different keys stay valid side by side.
  EXPECT_EQ(record.getUserData("color"), nullptr);
  EXPECT_EQ(record.getUserData("count"), nullptr);
  record.setUserData("size", L"large", false);
  zrtest::LogCapture log(zrGetLogger(L"sdk.client"), ZR_LOG_DEBUG2);
  const wchar_t* shadeText = record.getUserData("shade");
  const wchar_t* sizeText = record.getUserData("size");
  EXPECT_STREQ(shadeText, L"blue");
  EXPECT_STREQ(sizeText, L"large");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"getUserData(): for id '" + at(L"u").getPath() +
                                                       L"', key='[value string 'sdk:shade']', got value 'blue'"));
}

TEST_F(ZrRecordImplTest, CommitSavesThroughTheResultSetAndItsLiveCopyFollows) {
  store(recordOf(L"f", L"Folder"));
  std::unique_ptr<ZrDatastoreObject> object = m_resultSet->impl().getObject(at(L"f"));
  ASSERT_NE(object, nullptr);
  ZrRecordImpl record(object.get());
  record.setName(L"Renamed");
  record.setUserData("color", L"red", true);
  EXPECT_EQ(record.commit(), 0);

  std::unique_ptr<ZrRecord> saved = stored(L"f");
  ASSERT_NE(saved, nullptr);
  std::wstring color;
  EXPECT_TRUE(saved->lookupField("sdk:color").getString(color));
  EXPECT_EQ(color, L"red");
  std::unique_ptr<ZrDatastoreObject> reloaded = ZrDatastoreObject::createFromRecord(saved.get());
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->getName(), L"Renamed");
  EXPECT_EQ(object->getRsch(), ZrDatastoreObject::readRsch(*saved));  // reloaded from the saved record
  EXPECT_STREQ(record.getUserData("color"), L"red");
  EXPECT_TRUE(zrtest::waitUntil([&] {
    ZrDatastoreObject* live = m_resultSet->impl().findObject(at(L"f"));
    return live && live->getName() == L"Renamed";
  }));
}

TEST_F(ZrRecordImplTest, CommitOfAPlainLookupSavesNothing) {
  store(recordOf(L"p", L"Plain"));
  std::unique_ptr<ZrDatastoreObject> object = ZrDatastoreObject::createFromRecord(stored(L"p"));
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->getResultSet(), nullptr);
  ZrRecordImpl record(object.get());
  record.setName(L"Changed");
  EXPECT_EQ(record.commit(), 1);
  std::unique_ptr<ZrDatastoreObject> after = ZrDatastoreObject::createFromRecord(stored(L"p"));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->getName(), L"Plain");
}

}  // namespace
}  // namespace zrrecordimpl_test

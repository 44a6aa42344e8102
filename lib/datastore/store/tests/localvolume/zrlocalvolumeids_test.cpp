// Ids at the edges of text through the local volume, on the three stores:
// ids holding characters no stored id can hold (NUL, lone surrogates, values
// above U+10FFFF) are refused by every entry and never stored under another
// id; ids with characters above U+FFFF are taken and read back exactly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "query/zrquery.h"
#include "query/zrquerysession.h"
#include "query/zrquerytestsession.h"
#include "query/zrtestop.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "volume/zrvolumeexception.h"

namespace zrlocalvolumeids_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
// The root every id of these tests starts with: a domain with an emoji and
// a musical symbol, so that good ids hold characters above U+FFFF.
const std::wstring kRoot = L"/z\U0001F600\U0001D11E";

ZrLogger* dsidLog() { return zrGetLogger(L"datastore.dsid_manager"); }

void useRoot() {
  ZrConfigElementPtr root = ZrConfigElement::createDocument(L"conf");
  ZrConfigElementPtr element = ZrConfigElement::createDocument(L"dsid_manager");
  element->setAttribute(L"domain", kRoot.substr(1));
  root->appendChild(*element);
  ZrDsIdManager::instance()->configure(root.get());
}

// Passes a query to the volume and keeps the status the volume answered.
class StatusSession : public ZrQuerySession {
 public:
  StatusSession(ZrLocalVolume& volume, ZrTaskManager* manager) : m_volume(volume), m_manager(manager) {}
  ZrTaskManager* getCallbackTaskManager() const override { return m_manager; }
  int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) override {
    return m_volume.getQueryResultCount(superUser(), query, count);
  }
  int32_t executeQuery(ZrQuery* query) override { return status = m_volume.executeQuery(superUser(), query); }
  int32_t executeQueryAsync(ZrQuery* query) override { return executeQuery(query); }
  int32_t openQuery(ZrQuery* query) override { return m_volume.openQuery(superUser(), query); }
  // A session's close answers nothing; NOT_FOUND only says the query was not open.
  void closeQuery(ZrQuery* query) override { (void)m_volume.closeQuery(superUser(), query); }
  void stopQuery(ZrQuery* /*query*/) override {}

  int32_t status = -1;

 private:
  ZrLocalVolume& m_volume;
  ZrTaskManager* m_manager;
};

template <class Store>
class ZrLocalVolumeIdsTest : public testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    useRoot();
    m_pool.start();
  }
  void TearDown() override {
    m_rig.volume.reset();
    m_pool.stop();
    ZrDsIdManager::instance()->restoreDefaults();
  }

  ZrLocalVolume& open() { return openSeeded(m_rig, m_store, kVolumeId, false, {}); }

  Store m_store;
  VolumeRig m_rig;
  ZrThreadTaskManager m_pool{L"IdsTestPool"};
};

using Stores = testing::Types<MemStore, BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrLocalVolumeIdsTest, Stores);

enum class Outcome { kRefused, kTaken, kOther };

// Runs one entry: OK takes the id; QUERY_DISALLOWED refuses it; anything
// else (another status, an exception) is neither.
template <class F>
Outcome run(F&& entry) {
  try {
    const int32_t status = entry();
    return status == ZrVolume::OK                 ? Outcome::kTaken
           : status == ZrVolume::QUERY_DISALLOWED ? Outcome::kRefused
                                                  : Outcome::kOther;
  } catch (const ZrException&) {
    return Outcome::kOther;
  }
}

TYPED_TEST(ZrLocalVolumeIdsTest, HostileIdsAreRefusedByEveryEntryAndGoodOnesReadBackExactly) {
  ZrLocalVolume& volume = this->open();
  const ZrObjectType& type = ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType();
  struct Case {
    const char* label;
    std::wstring text;
    bool good;
    // Where the id would land once a NUL had cut it (nothing may be there).
    std::wstring alias;
  };
  const Case cases[] = {
      {"NUL in the middle", kRoot + std::wstring(L"/12/a\0b", 7), false, kRoot + L"/12/a"},
      {"NUL alone", kRoot + std::wstring(L"/12/\0", 5), false, kRoot + L"/12"},
      {"NUL after the unique part", kRoot + std::wstring(L"/12/ab\0", 7), false, kRoot + L"/12/ab"},
      {"lone high surrogate", kRoot + L"/12/a" + std::wstring(1, wchar_t(0xD83D)), false, L""},
      {"lone low surrogate", kRoot + L"/12/" + std::wstring(1, wchar_t(0xDE00)), false, L""},
      {"U+110000", kRoot + L"/12/a" + std::wstring(1, wchar_t(0x110000)), false, L""},
      {"largest wide value", kRoot + L"/12/a" + std::wstring(1, wchar_t(0x7FFFFFFF)), false, L""},
      {"good", kRoot + L"/12/1_1", true, L""},
      {"good, another bucket", kRoot + L"/5/abc_9", true, L""},
  };

  int refused = 0;
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    zrtest::LogCapture volumeLines(volumeLog(), ZR_LOG_ERROR);
    zrtest::LogCapture dsidLines(dsidLog(), ZR_LOG_ERROR);
    const ZrDsId id(c.text);
    // A refused id says why, once, as it is built.
    EXPECT_EQ(dsidLines.lines().size(), c.good ? 0u : 1u);

    ZrDatastoreObject object;
    object.setDsId(id);
    object.setName(L"n");
    ZrRecord record = object.getRecord();
    std::vector<Outcome> outcomes;
    outcomes.push_back(run([&] { return volume.saveRecord(superUser(), record, 0); }));
    std::unique_ptr<ZrRecord> got;
    outcomes.push_back(run([&] { return volume.getRecord(superUser(), id, got); }));
    if (c.good) {
      ASSERT_NE(got, nullptr);
      bool found = false;
      EXPECT_EQ(ZrDatastoreObject::readDsIdIfPresent(*got, found).getPath(), c.text);
    }

    StatusSession session(volume, &this->m_pool);
    zrtest::JournalListener listener(&session);
    {
      ZrQuery query(&session);
      query.setPath(id);
      query.setName(L"rooted");
      query.addTest(type, nullptr);
      outcomes.push_back(run([&] {
        query.execute(&listener, 0x1);
        return session.status;
      }));
    }
    listener.getTaskGroup()->waitForAllTasks();
    if (c.good) {
      EXPECT_EQ(listener.events(), (std::vector<std::wstring>{L"update " + c.text, L"complete"}));
    }

    outcomes.push_back(run([&] { return volume.removeRecord(superUser(), id, 0, 0); }));
    const char* const entries[] = {"save", "get", "query", "remove"};
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome o = outcomes[i];
      EXPECT_EQ(o, c.good ? Outcome::kTaken : Outcome::kRefused) << entries[i];
      refused += o == Outcome::kRefused ? 1 : 0;
      taken += o == Outcome::kTaken ? 1 : 0;
    }
    if (!c.good) {
      // Each entry said why, once, before any retry; nothing was stored,
      // under the id or another.
      EXPECT_EQ(zrtest::countLinesContaining(volumeLines.lines(), L"Bad path"), 3u);
      EXPECT_EQ(zrtest::countLinesContaining(volumeLines.lines(), L"Bad query path"), 1u);
      EXPECT_EQ(storedRecord(volume, id), nullptr);
      if (!c.alias.empty()) {
        EXPECT_EQ(storedRecord(volume, ZrDsId(c.alias)), nullptr);
      }
    } else {
      // Removed: the record stays as a deleted one.
      std::unique_ptr<ZrRecord> after;
      EXPECT_EQ(volume.getRecord(superUser(), id, after), ZrVolume::NOT_FOUND);
    }
  }
  EXPECT_EQ(refused, 7 * 4);
  EXPECT_EQ(taken, 2 * 4);
}

// No database keeps a change id per bucket: a server volume answers its own
// sequence, which is never behind the last change of any of its buckets.
TYPED_TEST(ZrLocalVolumeIdsTest, AServerAnswersABucketsChangeIdFromItsSequence) {
  ZrLocalVolume& volume = openSeeded(this->m_rig, this->m_store, kVolumeId, true, {});
  int64_t last = 0;
  for (const wchar_t* leaf : {L"/12/a_1", L"/5/b_1", L"/12/c_1"}) {
    ZrDatastoreObject object;
    object.setDsId(ZrDsId(kRoot + leaf));
    ZrRecord record = object.getRecord();
    ASSERT_EQ(volume.saveRecord(superUser(), record, 0), ZrVolume::OK);
    const int64_t changeId = ZrDatastoreObject::readChangeId(record);
    EXPECT_GT(changeId, last);
    last = changeId;
    EXPECT_EQ(volume.getBucketChangeId(plainUser(12), 12), changeId);
  }
}

}  // namespace
}  // namespace zrlocalvolumeids_test

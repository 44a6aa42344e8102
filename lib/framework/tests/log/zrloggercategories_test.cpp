/*
 * Checks the table of logger categories against the loggers that exist in the running program: the
 * table holds each name once, each name has a logger without anyone asking for it, and a level set
 * on one logger reaches those below it and no others. The loggers belong to one manager shared by
 * the whole process, so a test that changes levels puts them back through a guard object.
 */
#include "log/zrloggercategories.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "log/zrlogmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"
#include "zrcorecomponents.h"

namespace zrloggercategories_test {
namespace {

// Puts a logger's own level back when the test ends.
class LevelRestorer {
 public:
  // The level is read here, so the guard has to be built before the test's first setLevel on that
  // logger. The pointer is not owned.
  explicit LevelRestorer(ZrLogger* logger) : m_logger(logger), m_level(logger->getLevel()) {}
  ~LevelRestorer() { m_logger->setLevel(m_level); }

 private:
  ZrLogger* m_logger;
  int m_level;
};

ZR_THREADED_SUITE(ZrLoggerCategoriesTest);

TEST(ZrLoggerCategoriesTest, TableHoldsEachGroupsDistinctNames) {
  const auto groups = zrLoggerCategoryGroups();
  ASSERT_EQ(groups.size(), 4u);
  // Indexed by group, which is why the check for four groups above must stop the test. The sizes
  // add up to the total checked below: 9 + 217 + 17 + 48 = 291, so a new category changes both.
  const size_t expected[] = {9, 217, 17, 48};
  std::set<std::wstring> all;
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(zr::toNarrow(groups[i].library));
    EXPECT_EQ(groups[i].names.size(), expected[i]);
    for (const wchar_t* name : groups[i].names) {
      // The set spans the groups, so a name repeated in another group is found too.
      EXPECT_TRUE(all.insert(name).second) << "twice: " << zr::toNarrow(name);
    }
  }
  EXPECT_EQ(all.size(), 291u);
  // Spot checks at the edges of each group and of the unusual spellings.
  for (const wchar_t* name :
       {L"sdk.auth_handler.manual", L"sdk.ZrFsSyncModuleImpl", L"ConfigElement.Logger", L"ZrVolumeRelayFairnessModule",
        L"fs.stop_point_server_trigger_handler", L"client.photo_collection", L"libclient.ZrWorkspace", L"filehandle",
        L"zrfile.fork", L"datastore.storage.storage-service.connection-map"}) {
    EXPECT_EQ(all.count(name), 1u) << zr::toNarrow(name);
  }
}

TEST(ZrLoggerCategoriesTest, EveryCategoryHasItsLoggerFromStartUp) {
  // The start-up table creates the categories from a static initialiser;
  // naming it here keeps it linked into this program.
  [[maybe_unused]] auto* startUp = &registerCoreComponents;
  // Collected before this test calls zrGetLogger, so that no lookup made here can be what brought
  // a logger into being.
  std::set<std::wstring> existing;
  ZrLogManager::instance()->forEachLogger([&](ZrLogger& logger) { existing.insert(logger.getName()); });
  for (const ZrLoggerCategoryGroup& group : zrLoggerCategoryGroups()) {
    for (const wchar_t* name : group.names) EXPECT_EQ(existing.count(name), 1u) << zr::toNarrow(name);
  }
  // Asking again, from anywhere, gives the same logger.
  ZrLogger* parser = zrGetLogger(L"framework.messageparser");
  EXPECT_EQ(zrGetLogger(L"framework.messageparser"), parser);
  // Running the creation a second time must keep the existing loggers, as callers hold on to the
  // pointers.
  zrCreateCategoryLoggers();
  EXPECT_EQ(zrGetLogger(L"framework.messageparser"), parser);
  EXPECT_EQ(parser->getParent(), zrGetLogger(L"framework"));
}

TEST(ZrLoggerCategoriesTest, LevelsReachOnlyTheLoggersBelow) {
  ZrLogger* root = ZrLogManager::instance()->getRootLogger();
  ZrLogger* bdb = zrGetLogger(L"datastore.bdb");
  // Both guards come before the first change, and they also run when an ASSERT leaves the test
  // early.
  LevelRestorer keepRoot(root);
  LevelRestorer keepBdb(bdb);
  root->setLevel(ZR_LOG_WARNING);

  std::vector<ZrLogger*> sqlite;
  for (const ZrLoggerCategoryGroup& group : zrLoggerCategoryGroups()) {
    for (const wchar_t* name : group.names) {
      // The full stop at the end of the prefix keeps a logger named just datastore.sqlite out of
      // the count.
      if (std::wstring(name).starts_with(L"datastore.sqlite.")) sqlite.push_back(zrGetLogger(name));
    }
  }
  ASSERT_EQ(sqlite.size(), 9u);
  // Taken after the root's level is set and before that of datastore.bdb, so a difference found
  // later can only come from the latter.
  std::vector<int> sqliteBefore;
  for (ZrLogger* l : sqlite) sqliteBefore.push_back(l->getEffectiveLevel());

  bdb->setLevel(ZR_LOG_TRACE);
  EXPECT_EQ(zrGetLogger(L"datastore.bdb.env")->getEffectiveLevel(), ZR_LOG_TRACE);
  EXPECT_EQ(zrGetLogger(L"datastore.bdb.database.index.changeid")->getEffectiveLevel(), ZR_LOG_TRACE);
  EXPECT_EQ(zrGetLogger(L"datastore")->getEffectiveLevel(), ZR_LOG_WARNING);
  for (size_t i = 0; i < sqlite.size(); ++i) {
    EXPECT_EQ(sqlite[i]->getEffectiveLevel(), sqliteBefore[i]) << zr::toNarrow(sqlite[i]->getName());
  }

  // A name without a full stop hangs under the root and follows its level.
  ZrLogger* fileHandle = zrGetLogger(L"filehandle");
  EXPECT_EQ(fileHandle->getParent(), root);
  EXPECT_EQ(fileHandle->getEffectiveLevel(), ZR_LOG_WARNING);
  // A second level shows that the inherited one is looked up anew and not fixed at the first
  // question.
  root->setLevel(ZR_LOG_DEBUG1);
  EXPECT_EQ(fileHandle->getEffectiveLevel(), ZR_LOG_DEBUG1);
}

}  // namespace
}  // namespace zrloggercategories_test

// A volume over a database made from its configuration element, as the
// volume manager builds it: the database manager's factory, then open.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "db/zrdatabase.h"
#include "dbmanager/zrdatabasemanager.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "sqlite/zrsqlitedatabase.h"
#include "test_support/zrtempdir.h"

namespace zrlocalvolumeconfig_test {
namespace {

using namespace zrlocalvolumetest;

TEST(ZrLocalVolumeConfigTest, OpensOverTheConfiguredDatabaseAndKeepsItsRecordsAcrossARestart) {
  prepareTypes();
  zrtest::TempDir dir;
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrDatabaseManager manager(false);
  const std::wstring element = L"<database type='Sqlite' path='" + dir.wpath("lvol.db") + L"'/>";

  for (const int64_t expectedChangeId : {int64_t{11000}, int64_t{13000}}) {
    SCOPED_TRACE(expectedChangeId);
    ZrConfigElement* config = parser.parseString(element);
    ASSERT_NE(config, nullptr);
    std::unique_ptr<ZrDatabase> db;
    manager.createDatabase(*config, db);
    ASSERT_NE(dynamic_cast<ZrSqliteDatabase*>(db.get()), nullptr);

    VolumeRig rig;
    rig.build(std::move(db), 7, /*server=*/true);
    rig.volume->open();
    EXPECT_EQ(7u, rig.volume->getVolumeId());
    EXPECT_TRUE(rig.volume->isPersistent());
    // The second start resumes after the block the first one reserved.
    EXPECT_EQ(expectedChangeId, rig.volume->getCurrentChangeId());
    EXPECT_EQ(32u, rig.storedInfo()->getSchema());
    rig.volume->close();
  }
}

}  // namespace
}  // namespace zrlocalvolumeconfig_test

#include "zrkingfisherobjecttypes.h"

#include <gtest/gtest.h>

#include <string>

#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"

// Every row of the library's table is found by its name after registration
// (not the default factory), and registering twice changes nothing.
TEST(ZrKingfisherObjectTypesTest, EveryRowIsRegistered) {
  zrRegisterKingfisherObjectTypes();
  zrRegisterKingfisherObjectTypes();
  ZrObjectManager& manager = ZrObjectManager::instance();
  size_t count = 0;
  const ZrObjectTypeRow* rows = zrKingfisherObjectTypes(count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::wstring(rows[i].name));
    EXPECT_EQ(manager.getFactory(rows[i].name).getName(), rows[i].name);
  }
}

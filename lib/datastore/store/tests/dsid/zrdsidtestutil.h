#pragma once
// Shared pieces of the datastore-id tests: the logger of the id code and a
// fixture that puts the process-wide id manager back to its defaults around
// each test (the tests may run in one process).

#include <gtest/gtest.h>

#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"

namespace zrtest {

inline ZrLogger* dsidLogger() { return zrGetLogger(L"datastore.dsid_manager"); }

class DsIdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ZrDsIdManager::instance()->restoreDefaults();
    ZrDsIdManager::instance()->setLoginBucketProvider({});
  }
  static ZrDsIdManager* mgr() { return ZrDsIdManager::instance(); }
};

}  // namespace zrtest

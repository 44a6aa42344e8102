// The datastore's core assembly: what it registers with the process-wide
// storage manager goes with it, so that the next client of the process
// stores its files under its own data directory.

#include "clientdatastore/zrcoreassembly.h"

#include <gtest/gtest.h>

#include <string>

#include "clientdatastore/zrconnectionstatus.h"
#include "log/zrlog.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrtempdir.h"
#include "util/zrpath.h"

namespace zrcoreassembly_test {
namespace {

using ZRIMPL::ZrConnectionStatus;
using ZRIMPL::ZrCoreAssembly;

// An assembly over the directory that stops at the volume (an unknown
// database kind): the local storage provider is registered by then.
int assembleOver(ZrCoreAssembly& assembly, const std::wstring& dataDir) {
  ZrCoreAssembly::Settings settings;
  settings.dataDir = dataDir;
  settings.cacheDatabaseKind = 2;
  settings.host = L"127.0.0.1";
  settings.port = 1;
  return assembly.assemble(settings);
}

TEST(ZrCoreAssemblyTest, TheNextClientOfTheProcessStoresUnderItsOwnDataDirectory) {
  ZrStorageManager* storage = ZrStorageManager::instance();
  ASSERT_EQ(storage->findLocalProvider(), nullptr);
  zrtest::TempDir first;
  zrtest::TempDir second;
  ZrLogger* log = zrGetLogger(L"sdk.test.coreassembly");
  ZrPath server;
  {
    ZrCoreAssembly assembly(log);
    ASSERT_EQ(assembleOver(assembly, first.wpath("")), ZrConnectionStatus::kConfigurationError);
    storage->assignFileServer(server);
    EXPECT_EQ(server.getPath(), ZrPath(first.wpath("")).getPath());
  }
  EXPECT_EQ(storage->findLocalProvider(), nullptr);
  {
    ZrCoreAssembly assembly(log);
    ASSERT_EQ(assembleOver(assembly, second.wpath("")), ZrConnectionStatus::kConfigurationError);
    storage->assignFileServer(server);
    EXPECT_EQ(server.getPath(), ZrPath(second.wpath("")).getPath());
    // A provider the configuration cleared meanwhile is not looked for.
    storage->clearProviders();
  }
  EXPECT_EQ(storage->findLocalProvider(), nullptr);
}

}  // namespace
}  // namespace zrcoreassembly_test

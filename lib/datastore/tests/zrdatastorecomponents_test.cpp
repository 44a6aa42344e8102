// The order in which the datastore's process-wide components join the
// core's lifecycle: each starts after what it reads through and before
// what calls it.

#include "zrdatastorecomponents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lifecycle/zrlifecyclelistener.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "zrcorecomponents.h"

namespace zrdatastorecomponents_test {
namespace {

TEST(ZrDatastoreComponentsTest, FileComponentsJoinTheLifecycleInTheirOrder) {
  zrRegisterDatastoreCoreComponents();
  ZrLifecycleManager core;
  registerCoreComponents(&core);
  std::vector<std::wstring> names;
  for (const ZrLifecycleListener* listener : core.getListeners()) names.push_back(listener->lifecycleName());
  // The volume manager's volumes come first; the file cache manager serves
  // the quota manager's and differential sync's reads; the sync manager
  // hands work to both and joins the upload queue; the sync status manager
  // comes right after the sync manager whose configuration it reads; new
  // users are placed after all of them.
  const wchar_t* const order[] = {L"ZrVolumeManager",   L"ZrFileCacheManager",  L"ZrClientFileQuotaManager",
                                  L"ZrDiffSyncManager", L"ZrSyncManager",       L"ZrSyncStatusManager",
                                  L"ZrFileUploadQueue", L"ZrDatastoreAllocator"};
  std::vector<std::ptrdiff_t> positions;
  for (const wchar_t* name : order) {
    EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
    positions.push_back(std::find(names.begin(), names.end(), name) - names.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

}  // namespace
}  // namespace zrdatastorecomponents_test

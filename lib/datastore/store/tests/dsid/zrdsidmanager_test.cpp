#include "dsid/zrdsidmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "zrcorecomponents.h"
#include "zrdatastorecomponents.h"
#include "zrdsidtestutil.h"

namespace zrdsidmanager_test {
namespace {

using zrtest::DsIdManagerTest;

// Loads a configuration whose root holds the given element text.
void loadConfig(const zrtest::TempDir& dir, const std::string& element) {
  const std::string file = dir.file("sdk.conf");
  zrtest::writeFile(file, "<config>" + element + "</config>");
  ZrConfigManager::instance()->loadConfiguration(zr::fromNarrow(file).c_str(), false, false);
}

std::wstring build(const std::function<void(ZrDsId&)>& builder) {
  ZrDsId out(L"/stale");
  builder(out);
  return out.getPath();
}

struct BuilderCase {
  const char* name;
  std::function<void(ZrDsId&)> build;
  std::wstring expected;
  std::wstring logLabel;  // the level-8 line is label + id; empty: none
};

TEST_F(DsIdManagerTest, BuildersProduceTheWellKnownIdsAndLogThem) {
  ZrDsIdManager* m = mgr();
  const std::vector<BuilderCase> cases = {
      {"working", [&](ZrDsId& o) { m->getWorkingDsId(o, 1234); }, L"/zr/1234", L""},
      {"root bucket", [&](ZrDsId& o) { m->getRootBucketDsId(o); }, L"/zr/1", L""},
      {"unique", [&](ZrDsId& o) { m->getUniqueDsId(o, 1234, 5, 678); }, L"/zr/1234/5_678", L""},
      {"quota", [&](ZrDsId& o) { m->getQuotaDsId(o, 1234); }, L"/zr/1234/quota", L"Quota DsId: "},
      {"acl", [&](ZrDsId& o) { m->getAclDsId(o, 1234, L"owner"); }, L"/zr/1234/acl_owner", L"Acl DsId: "},
      {"lock", [&](ZrDsId& o) { m->getLockDsId(o, 1234); }, L"/zr/1234/lock", L""},
      {"logins", [&](ZrDsId& o) { m->getLoginRecordDsId(o, 1234); }, L"/zr/1234/logins", L"Login record DsId: "},
      {"update", [&](ZrDsId& o) { m->getUpdateStatusDsId(o, 1234); }, L"/zr/1234/update_status",
       L"Update status DsId: "},
      {"metadata", [&](ZrDsId& o) { m->getMetadataGenerationDsId(o, 1234); }, L"/zr/1234/metadata_gen",
       L"Metadata generation DsId: "},
      {"shared", [&](ZrDsId& o) { m->getSharedFolderDsId(o, 1234, 56, L"7_89"); }, L"/zr/1234/shr_56_7_89",
       L"Shared folder DsId: "},
      {"upload", [&](ZrDsId& o) { m->getUploadTransferRatesDsId(o, 1234); }, L"/zr/1234/upload_transfer_rates",
       L"Upload Info DsId: "},
      {"download", [&](ZrDsId& o) { m->getDownloadTransferRatesDsId(o, 1234); }, L"/zr/1234/download_transfer_rates",
       L"Download Info DsId: "},
      {"client ctr", [&](ZrDsId& o) { m->getClientSyncCounterDsId(o, 1234, 7); }, L"/zr/1234/7_client_sync_ctr",
       L"Client Sync Counter DsId: "},
      {"server ctr", [&](ZrDsId& o) { m->getServerSyncCounterDsId(o, 1234, 7); }, L"/zr/1234/7_server_sync_ctr",
       L"Server Sync Counter DsId: "},
      {"web ws", [&](ZrDsId& o) { m->getWebWorkspaceDsId(o, 1234); }, L"/zr/1234/0", L"Web Workspace DsId: "},
      {"web root", [&](ZrDsId& o) { m->getWebRootFolderDsId(o, 1234); }, L"/zr/1234/1", L"Web Root Folder DsId: "},
      {"carryall", [&](ZrDsId& o) { m->getWebCarryallFolderDsId(o, 1234); }, L"/zr/1234/2",
       L"Web Carryall Folder DsId: "},
      {"photos", [&](ZrDsId& o) { m->getWebMobilePhotosFolderDsId(o, 1234); }, L"/zr/1234/3",
       L"Web Mobile Photos Folder DsId: "},
      {"bin ws", [&](ZrDsId& o) { m->getRecycleBinWorkspaceDsId(o, 1234); }, L"/zr/1234/8",
       L"Recycle Bin Workspace DsId: "},
      {"bin", [&](ZrDsId& o) { m->getRecycleBinFolderDsId(o, 1234); }, L"/zr/1234/9", L"Recycle Bin Folder DsId: "},
      {"sub", [&](ZrDsId& o) { m->getSubscriptionStatusDsId(o, 1234); }, L"/zr/1234/sub_status", L""},
      {"prefs", [&](ZrDsId& o) { m->getStoragePrefsDsId(o, 1234); }, L"/zr/1234/storage_prefs",
       L"Storage Prefs DsId: "},
      {"accepted", [&](ZrDsId& o) { m->getAcceptedSharesDsId(o, 1234); }, L"/zr/1234/accepted_shares",
       L"Accepted Shares DsId: "},
      {"pending", [&](ZrDsId& o) { m->getPendingSharesDsId(o, 1234); }, L"/zr/1234/pending_shares",
       L"Pending Shares DsId: "},
      {"blocked", [&](ZrDsId& o) { m->getBlockedSharesDsId(o, 1234); }, L"/zr/1234/blocked_shares",
       L"Blocked Shares DsId: "},
      {"recv", [&](ZrDsId& o) { m->getRecvShareInfoDsId(o, 1234, L"rw", 56, L"7_89"); }, L"/zr/1234/ri_rw_56_7_89",
       L"Recv Share Info DsId: "},
      {"volinfo", [&](ZrDsId& o) { m->getVolInfoDsId(o); }, L"/zr/1/volinfo", L"Vol Info DsId: "},
      {"users", [&](ZrDsId& o) { m->getUserRecordsDsId(o); }, L"/zr/1", L"User Records DsId: "},
      {"orgs", [&](ZrDsId& o) { m->getOrganizationRecordsDsId(o); }, L"/zr/1", L"Organization Records DsId: "},
      {"userid ctr", [&](ZrDsId& o) { m->getBucketCounterDsId(o); }, L"/zr/1/userid_ctr", L"Bucket Counter DsId: "},
      {"volid ctr", [&](ZrDsId& o) { m->getVolumeCounterDsId(o); }, L"/zr/1/volid_ctr", L"Volume Counter DsId: "},
      {"login info", [&](ZrDsId& o) { m->getLoginInfoDsId(o); }, L"/zr/1/login_info", L"Login Info DsId: "},
      {"schema", [&](ZrDsId& o) { m->getClientSchemaInfoDsId(o); }, L"/zr/1/schema_info", L"Client Schema Info DsId: "},
      {"file version", [&](ZrDsId& o) { m->getFileVersionCounterDsId(o); }, L"/zr/1/file_version_ctr",
       L"File Version Counter DsId: "},
      {"redirect", [&](ZrDsId& o) { m->getRedirectInfoDsId(o); }, L"/zr/1/redirect_info", L"Redirect Info DsId: "},
  };
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_DEBUG2);
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    const std::wstring id = build(c.build);
    EXPECT_EQ(id, c.expected);
    EXPECT_TRUE(ZrDsId::isValid(id));  // every id built here parses back
    if (c.logLabel.empty()) {
      EXPECT_TRUE(capture.messages().empty());
    } else {
      EXPECT_EQ(capture.messages(), std::vector<std::wstring>{c.logLabel + c.expected});
    }
  }
}

TEST_F(DsIdManagerTest, NamedIdsLowerCaseTheirNamesAndLogTheirOwnForm) {
  ZrDsIdManager* m = mgr();
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_DEBUG2);
  EXPECT_EQ(build([&](ZrDsId& o) { m->getFileCacheDsId(o, L"Thumbs"); }), L"/zr/1/caches_thumbs");
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"File Cache DsId: /zr/1/caches for cache thumbs"});
  capture.clear();
  EXPECT_EQ(build([&](ZrDsId& o) { m->getChidRecordDsId(o, L"MyApp", true); }), L"/zr/1/myapp_chid");
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"Chid Record DsId: /zr/1/myapp_chid for app myapp"});
  EXPECT_EQ(build([&](ZrDsId& o) { m->getSyncChidDsId(o, 7); }), L"/zr/1/sync_chid_7");
  EXPECT_EQ(build([&](ZrDsId& o) { m->getSyncChidDsId(o, 7, 9); }), L"/zr/1/sync_chid_7_9");
  EXPECT_EQ(build([&](ZrDsId& o) { m->getFsSyncChidDsId(o); }), L"/zr/1/fs_sync_chid");
  // Only ASCII letters are lowered.
  EXPECT_EQ(build([&](ZrDsId& o) { m->getFileCacheDsId(o, L"\u00C9Tag"); }), L"/zr/1/caches_\u00C9tag");
}

TEST_F(DsIdManagerTest, WorkingIdsWriteTheBucketUnsignedAndLogAtDebug3) {
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_DEBUG3);
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getUniqueDsId(o, 1234, 5, 678); }), L"/zr/1234/5_678");
  EXPECT_EQ(capture.messages(),
            (std::vector<std::wstring>{L"Working DsId: /zr/1234", L"Unique DsId : /zr/1234/5_678"}));
  // Bucket -1 builds, but the result never parses back.
  const std::wstring minusOne = build([](ZrDsId& o) { mgr()->getWorkingDsId(o, -1); });
  EXPECT_EQ(minusOne, L"/zr/4294967295");
  EXPECT_FALSE(ZrDsId::isValid(minusOne));
}

TEST_F(DsIdManagerTest, UserIdsComeFromTheLoginProvider) {
  zrtest::LogCapture capture(zrtest::dsidLogger(), ZR_LOG_DEBUG2);
  EXPECT_EQ(mgr()->getLoginBucketId(), -1);
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getUserWorkingDsId(o); }), L"/zr/4294967295");
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"working path unavailable", L"working path unavailable"}));

  mgr()->setLoginBucketProvider([] { return 42; });
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getUserWorkingDsId(o); }), L"/zr/42");
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getChidRecordDsId(o, L"Sync", false); }), L"/zr/42/sync_chid");
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getChidRecordDsId(o, L"Sync", true); }), L"/zr/1/sync_chid");
}

TEST_F(DsIdManagerTest, ConfigurationChangesTheRootAndTheRootBucket) {
  zrtest::TempDir dir;
  loadConfig(dir, "<dsid_manager domain='acme' root_bucket='7'/>");
  EXPECT_EQ(mgr()->getRootDsId().getPath(), L"/acme");
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getVolInfoDsId(o); }), L"/acme/7/volinfo");
  EXPECT_EQ(ZrDsId::getDomain(L"/acme/12/ab"), L"acme");
  EXPECT_TRUE(ZrDsId::isValid(L"/acme/12/ab"));
  EXPECT_FALSE(ZrDsId::isValid(L"/zr/12/ab"));
  EXPECT_EQ(ZrDsId::findBucketId(ZrPath(L"/acme/12/x")), 12);
  EXPECT_EQ(ZrDsId::findBucketId(ZrPath(L"/zr/12/x")), -1);

  // Without the element nothing changes; without root_bucket it returns to 1
  // while the domain stays.
  loadConfig(dir, "<other/>");
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getRootBucketDsId(o); }), L"/acme/7");
  loadConfig(dir, "<dsid_manager/>");
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getRootBucketDsId(o); }), L"/acme/1");
}

TEST_F(DsIdManagerTest, BadSettingsAreRefusedAndChangeNothing) {
  zrtest::TempDir dir;
  loadConfig(dir, "<dsid_manager domain='acme' root_bucket='7'/>");
  const std::vector<std::string> bad = {
      "<dsid_manager domain='other' root_bucket='x'/>",   // not a number
      "<dsid_manager domain='other' root_bucket='7 '/>",  // trailing blank
      "<dsid_manager domain='other' root_bucket='0'/>",   // ids of bucket 0 never parse
      "<dsid_manager domain='other' root_bucket='-1'/>",  // nor of bucket -1
      "<dsid_manager domain='.'/>",                       // no domain left
      "<dsid_manager domain='../x'/>",                    // would not stay below the root
      "<dsid_manager domain='a&#xFFFD;b'/>",              // what stands in for refused characters
  };
  for (const std::string& element : bad) {
    SCOPED_TRACE(element);
    EXPECT_THROW(loadConfig(dir, element), ZrConfigElementException);
    EXPECT_EQ(build([](ZrDsId& o) { mgr()->getRootBucketDsId(o); }), L"/acme/7");
  }
}

TEST_F(DsIdManagerTest, ARootWithCharactersAboveUFFFFServesLikeAnyOther) {
  zrtest::TempDir dir;
  loadConfig(dir, "<dsid_manager domain='z&#x1F600;&#x1D11E;' root_bucket='3'/>");
  EXPECT_EQ(mgr()->getRootDsId().getPath(), L"/z\U0001F600\U0001D11E");
  const std::wstring id = build([](ZrDsId& o) { mgr()->getUniqueDsId(o, 12, 5, 6); });
  EXPECT_EQ(id, L"/z\U0001F600\U0001D11E/12/5_6");
  EXPECT_TRUE(ZrDsId::isValid(id));
  EXPECT_EQ(ZrDsId::getDomain(id), L"z\U0001F600\U0001D11E");
}

TEST_F(DsIdManagerTest, AProtocolPrefixesTheRoot) {
  zrtest::TempDir dir;
  loadConfig(dir, "<dsid_manager protocol='nimbu' root_bucket='3'/>");
  EXPECT_EQ(mgr()->getRootDsId().getPath(), L"nimbu:/zr");
  const std::wstring id = build([](ZrDsId& o) { mgr()->getUniqueDsId(o, 12, 5, 6); });
  EXPECT_EQ(id, L"nimbu:/zr/12/5_6");
  std::wstring domain, unique;
  int32_t bucket = 0;
  EXPECT_TRUE(ZrDsId::parse(id, false, domain, bucket, unique));
  EXPECT_EQ(domain, L"zr");
  EXPECT_EQ(bucket, 12);
  EXPECT_EQ(unique, L"5_6");
  EXPECT_FALSE(ZrDsId::isValid(L"/zr/12/5_6"));
  EXPECT_EQ(ZrDsId::findBucketId(ZrPath(L"nimbu:/zr/12/a/b")), 12);
  EXPECT_EQ(build([](ZrDsId& o) { mgr()->getFsSyncChidDsId(o); }), L"nimbu:/zr/3/fs_sync_chid");
  // An empty protocol attribute keeps the protocol.
  loadConfig(dir, "<dsid_manager protocol='' domain='acme'/>");
  EXPECT_EQ(mgr()->getRootDsId().getPath(), L"nimbu:/acme");
}

TEST_F(DsIdManagerTest, ReadersSeeWholeSettingsWhileTheRootChanges) {
  zrtest::TempDir dir;
  const std::string zr = dir.file("zr.conf"), acme = dir.file("acme.conf");
  zrtest::writeFile(zr, "<c><dsid_manager domain='zr' root_bucket='5'/></c>");
  zrtest::writeFile(acme, "<c><dsid_manager domain='acme' root_bucket='6'/></c>");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        ZrDsId id;
        mgr()->getVolInfoDsId(id);
        if (id.getPath() != L"/zr/1/volinfo" && id.getPath() != L"/zr/5/volinfo" &&
            id.getPath() != L"/acme/6/volinfo") {
          ++torn;
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ZrConfigManager::instance()->loadConfiguration(zr::fromNarrow(i % 2 ? zr : acme).c_str(), false, false);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

TEST(DsIdCoreComponents, StartUpCreatesTheManagerAtStep32) {
  zrRegisterDatastoreCoreComponents();
  zrRegisterDatastoreCoreComponents();  // a second call changes nothing
  EXPECT_FALSE(addCoreComponent(32, ZrCoreStepAction::kCreate, L"Other", [] { return nullptr; }));

  ZrLifecycleManager lifecycle;
  registerCoreComponents(&lifecycle);
  // Created before the load, so it is among the listeners that receive it.
  zrtest::TempDir dir;
  loadConfig(dir, "<dsid_manager domain='acme'/>");
  EXPECT_EQ(ZrDsIdManager::instance()->getRootDsId().getPath(), L"/acme");
  ZrDsIdManager::instance()->restoreDefaults();
}

}  // namespace
}  // namespace zrdsidmanager_test

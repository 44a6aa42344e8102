// The saved login in the client volume: it is written when the volumes
// open, read back after a restart, kept in a database folder that only its
// owner can read, and after a change of account the client works in the
// new account's bucket.

#include "session/zrlocalloginstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "record/zrrecord.h"
#include "session/zrdatastorelogininfo.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "test_support/zrfixedlogins.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"

namespace zrlocalloginstore_test {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// A client process's volume manager, login manager and store over one
// local volume at "/" whose database the element describes.
struct Client {
  explicit Client(const std::wstring& database) : store(volumes) {
    volumes.setLoginManager(&logins);
    volumes.setLocalVolumeSetup([this](ZrLocalVolume& volume) {
      volume.setLoginManager(&logins);
      volume.setSavedLoginRecordMaker(std::make_unique<ZrDatastoreLoginRecordMaker>());
    });
    logins.setSavedLoginStore(&store);
    ZrConfigElement* root = parser.parseString(L"<config><volume_manager><local_volume mount_point='/' id='7'>" +
                                               database + L"</local_volume></volume_manager></config>");
    volumes.configure(root);
  }
  ~Client() {
    store.close();
    volumes.stop();
  }

  ZrXmlFileParser<ZrConfigElement> parser;
  ZrVolumeManager volumes{false};
  ZrLoginManager logins;
  ZrLocalLoginStore store;
};

ZR_THREADED_SUITE(ZrLocalLoginStoreTest);

TEST(ZrLocalLoginStoreTest, SavedLoginSurvivesARestartInAPrivateFolder) {
  zrtest::prepareTypes();
  zrtest::TempDir dir;
  const std::string folder = dir.path("lvol.db");
  // An existing folder and file that others could read.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  zrtest::writeFile(folder + "/stray", "x");
  ASSERT_EQ(::chmod((folder + "/stray").c_str(), 0644), 0);
  const mode_t previousMask = ::umask(022);
  const std::wstring database = L"<database type='Sqlite' path='" + dir.wpath("lvol.db") + L"'/>";
  {
    Client first(database);
    first.logins.onLoginStatus(zrtest::testAccount(L"alice", 12), 0);
    first.volumes.start();
    ZrDatastoreLoginInfo saved;
    ASSERT_TRUE(first.store.getSavedLogin(saved));
    EXPECT_EQ(saved.getLogin().getUserName(), L"alice");
    EXPECT_EQ(saved.getLogin().getPasswordHash(), (std::vector<uint8_t>{1, 2, 3}));
  }
  ::umask(previousMask);
  EXPECT_EQ(modeOf(folder), 0700u);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(modeOf(entry.path().string()) & 077, 0u) << entry.path();
  }
  EXPECT_GE(files, 2);  // the database and the stray file

  Client second(database);
  second.volumes.start();
  ZrLoginInfo login;
  ASSERT_TRUE(second.logins.getLogin(login));
  EXPECT_EQ(login.getUserName(), L"alice");
  EXPECT_EQ(login.getPasswordHash(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(second.logins.getBucketId(), 12);
}

TEST(ZrLocalLoginStoreTest, AfterAChangeOfAccountSavesGoToTheNewBucket) {
  zrtest::prepareTypes();
  Client client(L"<database type='MemDb'/>");
  client.logins.onLoginStatus(zrtest::testAccount(L"alice", 12), 0);
  client.volumes.start();
  client.logins.onLoginStatus(zrtest::testAccount(L"bob", 20), 0);  // no handler: the change stands

  const int32_t bucket = client.logins.getBucketId();
  ASSERT_EQ(bucket, 20);
  ZrDsId working;
  ZrDsIdManager::instance()->getWorkingDsId(working, bucket);
  ZrDatastoreSession session(client.volumes, nullptr, working);
  ZrAuthToken token;
  token.setUserId(client.logins.getUserId());
  token.setRoles(ZrAuthToken::kSuperUserRole);  // as the client's own components are
  session.open(token);
  ZrDsId fresh;
  ASSERT_EQ(session.reserveDsId(static_cast<uint32_t>(bucket), fresh), ZrVolume::OK);
  ZrDatastoreObject note;
  note.setDsId(fresh);
  note.setName(L"note");
  ASSERT_EQ(session.saveObject(note), ZrVolume::OK);
  EXPECT_EQ(ZrDsId::findBucketId(note.getDsId()), 20);
  std::unique_ptr<ZrDatastoreObject> read;
  EXPECT_EQ(session.getObject(read, fresh), ZrVolume::OK);

  ZrDatastoreLoginInfo saved;
  ASSERT_TRUE(client.store.getSavedLogin(saved));
  EXPECT_EQ(saved.getLogin().getUserName(), L"bob");
}

// A replica mounted again (the client library's volume, closed by one
// client and opened by the next in the same process) takes the login: the
// store follows the volume that serves the login now, never the one it
// opened its session on before.
TEST(ZrLocalLoginStoreTest, AReplicaMountedAgainKeepsTheLoginNotTheVolumeBefore) {
  zrtest::prepareTypes();
  ZrVolumeManager volumes{false};
  ZrLoginManager logins;
  ZrLocalLoginStore store(volumes);
  logins.setSavedLoginStore(&store);

  zrtest::VolumeRig first;
  ASSERT_TRUE(first.openEmptyInMemory(7, 12000));
  volumes.mountVolume(ZrDsId(L"/"), first.volume.get());
  logins.onLoginStatus(zrtest::testAccount(L"alice", 12), 0);
  logins.enableDatastoreAccess();
  volumes.stop();
  first.volume->close();

  zrtest::VolumeRig second;
  ASSERT_TRUE(second.openEmptyInMemory(8, 12000));
  volumes.mountVolume(ZrDsId(L"/"), second.volume.get());
  logins.enableDatastoreAccess();

  ZrDatastoreSession session(second.volume.get(), nullptr);
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  session.open(token);
  std::unique_ptr<ZrDatastoreObject> object;
  ASSERT_EQ(session.getObject(object, zrtest::loginInfoPath()), ZrVolume::OK);
  auto* saved = dynamic_cast<ZrDatastoreLoginInfo*>(object.get());
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->getLogin().getUserName(), L"alice");
  ZrLoginInfo read;
  ASSERT_TRUE(store.read(read));
  EXPECT_EQ(read.getUserName(), L"alice");

  // No volume serves the login: nothing is read through the one before.
  volumes.stop();
  EXPECT_FALSE(store.open());
  EXPECT_FALSE(store.read(read));
  store.close();
}

}  // namespace
}  // namespace zrlocalloginstore_test

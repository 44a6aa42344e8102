// The volume manager: volumes built from "volume_manager" (defaults,
// duplicates, the users' volumes and the allocator), routing by mount point
// and by bucket, on-demand bucket mapping through the authentication
// manager and its failures, and mounting at a bucket.

#include "session/zrvolumemanager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/zrauthmanager.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrvolumeidsource.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "platform/zrmutex.h"
#include "services/zrdatastoreallocator.h"
#include "session/zrdatastoresession.h"
#include "session/zrorphanmanager.h"
#include "session/zrsessiontestsupport.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "volume/zrvolumeexception.h"

namespace zrvolumemanager_test {
namespace {

using zrsessiontest::FakeRemoteVolume;
using zrsessiontest::VolumeAuthHandler;

ZrLogger* managerLog() { return zrGetLogger(L"datastore.volume_manager"); }

// Each test drives one manager through configure, start and stop, wired to real auth, allocator
// and login objects but with fake remote volumes that touch no network. Tests that mount volumes
// by hand skip configure, and the manager then holds only a pointer to a volume the test owns.
class ZrVolumeManagerTest : public ::testing::Test {
 protected:
  ZrVolumeManagerTest() {
    zrtest::prepareTypes();
    // A server volume's orphan manager reads its stored requests through a
    // session that delivers on the default pool.
    ZrThreadTaskManager::getDefault()->start();
    m_manager.setAuthManager(&m_auth);
    m_manager.setAllocator(&m_allocator);
    m_manager.setLoginManager(&m_logins);
    // The factory runs during configure, not start, so tests may look at m_channelCounts and
    // m_remotes before starting. Both lists follow the order of the remote_volume elements. The
    // manager gets ownership of the fake; the raw pointer kept here is only for looking at its
    // counters, while the manager still holds the volume.
    m_manager.setRemoteVolumeFactory([this](int32_t channels) {
      m_channelCounts.push_back(channels);
      auto volume = std::make_unique<FakeRemoteVolume>(channels);
      m_remotes.push_back(volume.get());
      return volume;
    });
    // Configured client volumes find a login to save when they are new.
    m_manager.setLocalVolumeSetup([this](ZrLocalVolume& volume) {
      volume.setLoginManager(&m_logins);
      volume.setSavedLoginRecordMaker(std::make_unique<zrtest::NamedLoginMaker>());
    });
    ZrLoginInfo login;
    login.setUserName(L"alice");
    login.setUserId(12);
    m_logins.loginStatus(login, 0);
  }

  // The body begins inside the opening tag, so it must supply the closing '>' itself:
  // "><local_volume .../>" for no attributes, or " server_type='proxy'>..." to set some. The
  // assertion on a failed parse leaves only this helper, not the calling test.
  void configure(const std::wstring& body) {
    ZrConfigElement* root = m_parser.parseString(L"<config><volume_manager " + body + L"</volume_manager></config>");
    ASSERT_NE(root, nullptr);
    m_manager.configure(root);
  }

  ZrAuthManager m_auth;
  ZrDatastoreAllocator m_allocator;
  ZrLoginManager m_logins;
  std::vector<int32_t> m_channelCounts;
  std::vector<FakeRemoteVolume*> m_remotes;
  ZrXmlFileParser<ZrConfigElement> m_parser;
  // Declared last so that it is destroyed first, while the auth manager, allocator and login
  // manager it was given pointers to, and the members its callbacks reach through this, still
  // exist.
  ZrVolumeManager m_manager{false};
};

ZR_THREADED_SUITE(ZrVolumeManagerTest);

TEST_F(ZrVolumeManagerTest, LocalVolumeAtRootServesEveryPathAndMapsTheRootBucket) {
  // One entry is added for each call of the installer, so comparing the whole vector checks both
  // the flag and that one local volume caused one call. A local_volume without a server attribute
  // counts as a client, hence false.
  std::vector<bool> pruningServerFlags;
  m_manager.setPruningInstaller([&](ZrLocalVolume&, bool server) { pruningServerFlags.push_back(server); });
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  configure(L"><local_volume mount_point='/' id='3'><database type='MemDb'/></local_volume>");
  EXPECT_TRUE(m_manager.isConfigured());
  // The element sets neither attribute, so these are the defaults; the service-side test below
  // overrides both.
  EXPECT_EQ(m_manager.getMaxRecordSize(), 256000);
  EXPECT_EQ(m_manager.getServerType(), L"volume");
  EXPECT_EQ(pruningServerFlags, std::vector<bool>{false});
  m_manager.start();

  ZrVolume* root = m_manager.getVolumeById(3);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->isOpen());
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/zr/55/x")), root);
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/")), root);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"auto-mapping root bucket"));
  EXPECT_EQ(m_manager.mapBucket(ZrDsIdManager::instance()->getRootBucket()), root);
  m_manager.stop();
  EXPECT_EQ(m_manager.getVolumeById(3), nullptr);
}

TEST_F(ZrVolumeManagerTest, ConfiguredClientVolumesWithoutAnIdAskTheInstalledSource) {
  // The two counters separate making a source from asking it. An id of 0 stands for no id, so of
  // the two volumes configured here only the first needs a source, and it ends up registered under
  // the number that source gives, 10042.
  int requests = 0;
  int sourcesMade = 0;
  m_manager.setVolumeIdSourceFactory([&]() -> std::unique_ptr<ZrVolumeIdSource> {
    ++sourcesMade;
    return std::make_unique<zrtest::FixedBootstrapChannel>(10042, &requests);
  });
  configure(
      L"><local_volume mount_point='/' id='0'><database type='MemDb'/></local_volume>"
      L"<local_volume mount_point='/srv' id='4' server='true'><database type='MemDb'/></local_volume>");
  m_manager.start();
  ZrVolume* client = m_manager.getVolumeById(10042);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->isOpen());
  // The server volume has its id and is given no source; it alone keeps
  // orphan flags in the background.
  auto* server = dynamic_cast<ZrLocalVolume*>(m_manager.getVolumeById(4));
  ASSERT_NE(server, nullptr);
  {
    // The cast needs no check because id 10042 can only come from the local_volume element with id
    // 0. The orphan managers are read under each volume's state lock, and the block ends both
    // locks before stop is called.
    auto* local = static_cast<ZrLocalVolume*>(client);
    ZrReaderLock clientState(local->getStateLock());
    EXPECT_EQ(local->getOrphanManager(), nullptr);
    ZrReaderLock serverState(server->getStateLock());
    EXPECT_NE(dynamic_cast<ZrOrphanManager*>(server->getOrphanManager()), nullptr);
  }
  EXPECT_EQ(sourcesMade, 1);
  EXPECT_EQ(requests, 1);
  m_manager.stop();
}

TEST_F(ZrVolumeManagerTest, LongestMountPointWinsAndUnservedPathThrows) {
  FakeRemoteVolume rootVolume, aVolume;
  m_manager.mountVolume(ZrDsId(L"/"), &rootVolume);
  m_manager.mountVolume(ZrDsId(L"/a"), &aVolume);
  struct Case {
    const wchar_t* path;
    ZrVolume* volume;
  };
  // Matching goes by whole path parts, not characters: "/ab" starts with the text "/a" but falls
  // to the root volume, while "/a" itself belongs to the volume mounted there.
  for (const Case& c :
       {Case{L"/a/b", &aVolume}, Case{L"/a", &aVolume}, Case{L"/b", &rootVolume}, Case{L"/ab", &rootVolume}}) {
    EXPECT_EQ(m_manager.getVolume(ZrDsId(c.path)), c.volume) << c.path;
  }
  // A second manager is needed because the root mount above would serve any path.
  ZrVolumeManager empty(false);
  try {
    empty.getVolume(ZrDsId(L"/zr/5/x"));
    FAIL() << "no volume serves the path";
  } catch (const ZrVolumeException& e) {
    EXPECT_EQ(e.message(), L"Volume not found for path '/zr/5/x'");
  }
}

TEST_F(ZrVolumeManagerTest, UserVolumesAreAssignedAndBucketsMappedOnDemand) {
  VolumeAuthHandler handler;
  // One user for each outcome: 77 lives on a configured volume, 78 has volume 0, meaning none, and
  // 79 names volume 9, which is not configured. User 80 is left out so that its lookup fails.
  handler.volumeOf = {{77, 6}, {78, 0}, {79, 9}};
  m_auth.addHandler(ZrAuthManager::kDefaultDomain, &handler);
  configure(
      L"><remote_volume mount_point='/Users/*' hostname='h' port='1' id='5'/>"
      L"<remote_volume mount_point='/Users/*' hostname='h' port='2' id='6' channel_count='3'/>"
      L"<remote_volume mount_point='/Users/*' hostname='h' port='3' id='8' assign_new_users='false'/>");
  ASSERT_EQ(m_remotes.size(), 3u);
  // Only the second volume gives a channel_count; the other two fall back to 16.
  EXPECT_EQ(m_channelCounts, (std::vector<int32_t>{16, 3, 16}));
  EXPECT_EQ(m_remotes[0]->getPod(), L"default_pod");
  EXPECT_EQ(m_remotes[1]->getServerAddress().getHostPort(), L"h:2");
  m_manager.start();
  for (FakeRemoteVolume* remote : m_remotes) EXPECT_EQ(remote->connects, 1);
  // 5 and 6 take new users, 8 does not.
  EXPECT_THROW(m_allocator.addVolume(6), ZrDatastoreException);
  // The allocator throws for a volume it already has, so adding one serves as a probe: the throw
  // for 6 shows the manager had declared it, and 8 being accepted shows it had been left out.
  m_allocator.addVolume(8);

  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  // Looking up a path does not ask the authentication manager, so the bucket has no volume yet and
  // the answer is null. mapBucket finds user 77 on volume 6, the second fake, and from then on the
  // same path resolves to it.
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/zr/77/doc")), nullptr);
  EXPECT_EQ(m_manager.mapBucket(77), m_remotes[1]);
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/zr/77/doc")), m_remotes[1]);
  EXPECT_EQ(m_manager.mapBucket(77), m_remotes[1]);
  EXPECT_EQ(handler.lookups, 1);  // the mapping is kept

  struct Failure {
    int32_t bucket;
    const wchar_t* line;
  };
  // The log keeps growing through the loop, but each expected line names its own bucket, so an
  // earlier failure cannot satisfy a later check. Bucket 80 fails as an organization too, since
  // the handler knows none.
  for (const Failure& f : {Failure{78, L"mapBucket: bucket 78 is not mapped to a volume"},
                           Failure{79, L"mapBucket: bucket 79 maps to unmounted volume with id 9"},
                           Failure{80, L"mapBucket: user or organization record not found for ID 80"}}) {
    EXPECT_EQ(m_manager.mapBucket(f.bucket), nullptr);
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), f.line)) << f.line;
  }

  // stop withdraws the volumes it declared.
  m_manager.stop();
  // These calls would throw, and fail the test, if the allocator still held either volume.
  m_allocator.addVolume(5);
  m_allocator.addVolume(6);
}

// The set-up of the service side: a server volume holding users' buckets,
// found through the user's "volid", serving a session's reads and writes.
TEST_F(ZrVolumeManagerTest, ServerVolumeForUsersServesTheirBuckets) {
  VolumeAuthHandler handler;
  handler.volumeOf = {{77, 5}};
  m_auth.addHandler(ZrAuthManager::kDefaultDomain, &handler);
  std::vector<bool> pruningServerFlags;
  m_manager.setPruningInstaller([&](ZrLocalVolume&, bool server) { pruningServerFlags.push_back(server); });
  configure(
      L" server_type='proxy' max_record_size='1000'>"
      L"<local_volume mount_point='/Users/*' id='5' server='true'><database type='MemDb'/></local_volume>");
  EXPECT_EQ(m_manager.getServerType(), L"proxy");
  EXPECT_EQ(m_manager.getMaxRecordSize(), 1000);
  EXPECT_EQ(pruningServerFlags, std::vector<bool>{true});
  m_manager.start();
  EXPECT_THROW(m_allocator.addVolume(5), ZrDatastoreException);  // offered to new users

  // Nothing maps bucket 77 beforehand: the session's first save has to reach volume 5 through the
  // user's record, and the last check shows that path lookup then finds the same volume.
  ZrDatastoreSession session(m_manager, nullptr);
  ZrAuthToken token;
  token.setUserId(77);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  session.open(token);
  ZrDatastoreObject object;
  object.setDsId(ZrDsId(L"/zr/77/n1"));
  ASSERT_EQ(session.saveObject(object), ZrVolume::OK);
  std::unique_ptr<ZrDatastoreObject> read;
  EXPECT_EQ(session.getObject(read, ZrDsId(L"/zr/77/n1")), ZrVolume::OK);
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/zr/77/n1")), m_manager.getVolumeById(5));
}

TEST_F(ZrVolumeManagerTest, MapBucketWithoutHandlerGivesNull) {
  FakeRemoteVolume users(1);
  // A volume mounted by hand has no configuration to give it an id, so the test sets one. With no
  // handler added, the authentication manager's exception is caught inside mapBucket, which logs
  // it and returns null.
  users.setVolumeId(4);
  m_manager.mountVolume(ZrDsId(L"/Users/*"), &users);
  zrtest::LogCapture log(managerLog(), ZR_LOG_ERROR);
  EXPECT_EQ(m_manager.mapBucket(31), nullptr);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"exception mapping bucket 31: invalid domain"));
  m_manager.stop();  // before the volume it does not own goes
}

TEST_F(ZrVolumeManagerTest, DuplicatesAreSkippedOrRefused) {
  zrtest::LogCapture log(managerLog(), ZR_LOG_DEBUG2);
  // Two kinds of clash are skipped with a log line while configure still succeeds: id 2 wants the
  // taken path /x, and the remote volume has a free path but the taken id 1.
  configure(
      L"><local_volume mount_point='/x' id='1'/><local_volume mount_point='/x' id='2'/>"
      L"<remote_volume mount_point='/r' hostname='h' port='1' id='1'/>");
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"local volume already mounted at path /x"));
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"volume 1 already configured"));
  EXPECT_EQ(m_manager.getVolumeById(2), nullptr);

  // Two remote volumes at one path are treated more strictly than two local ones: configure throws
  // instead of skipping the second.
  ZrVolumeManager other(false);
  other.setRemoteVolumeFactory([](int32_t channels) { return std::make_unique<FakeRemoteVolume>(channels); });
  ZrConfigElement* root = m_parser.parseString(
      L"<config><volume_manager><remote_volume mount_point='/r' hostname='h' port='1' id='1'/>"
      L"<remote_volume mount_point='/r' hostname='h' port='1' id='2'/></volume_manager></config>");
  try {
    other.configure(root);
    FAIL() << "two volumes at /r";
  } catch (const ZrConfigElementException& e) {
    EXPECT_EQ(e.message(), L"invalid volume configuration");
  }
  ZrConfigElement* missingHost = m_parser.parseString(
      L"<config><volume_manager><remote_volume mount_point='/q' port='1'/></volume_manager></config>");
  EXPECT_THROW(other.configure(missingHost), ZrException);
}

TEST_F(ZrVolumeManagerTest, MountingAtABucket) {
  FakeRemoteVolume first, second;
  // Only the bucket part of the path counts, so "/zr/40/anything" means bucket 40 again. No
  // handler is registered here, so mapBucket can only answer from the mount itself.
  m_manager.mountVolume(ZrDsId(L"/zr/40"), &first);
  m_manager.mountVolume(ZrDsId(L"/zr/40/anything"), &first);  // the same volume again: nothing
  EXPECT_EQ(m_manager.mapBucket(40), &first);
  try {
    m_manager.mountVolume(ZrDsId(L"/zr/40"), &second);
    FAIL() << "bucket 40 has a volume";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.message(), L"volume already mounted");
  }
}

TEST_F(ZrVolumeManagerTest, ReconfigureConnectsOnlyNewRemoteVolumes) {
  configure(L"><remote_volume mount_point='/r' hostname='h' port='1' id='1'/>");
  m_manager.start();
  ZrConfigElement* root = m_parser.parseString(
      L"<config><volume_manager><remote_volume mount_point='/r' hostname='h' port='1' id='1'/>"
      L"<remote_volume mount_point='/s' hostname='h' port='1' id='2'/></volume_manager></config>");
  // Start has already connected the first volume. The repeated element must be recognised as that
  // volume, or the factory would have run three times and not two, and the new one must be
  // connected by reconfigure itself, as start is not called again.
  m_manager.reconfigure(root);
  ASSERT_EQ(m_remotes.size(), 2u);
  EXPECT_EQ(m_remotes[0]->connects, 1);
  EXPECT_EQ(m_remotes[1]->connects, 1);
  EXPECT_EQ(m_manager.getVolume(ZrDsId(L"/s/x")), m_remotes[1]);
}

}  // namespace
}  // namespace zrvolumemanager_test

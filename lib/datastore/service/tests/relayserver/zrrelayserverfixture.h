#pragma once
// RelayServerFixture: a relay server in the test's process for the tests
// of both ends of the relay. At set-up, a seeded server volume (volume id
// kVolumeId, on memory) is mounted at "/" and a volume that holds its reads
// until released at kHeldMount; listen() starts a login server on
// 127.0.0.1 that knows the one user (kUser, id kPeer) and serves relay
// channels, remembering every connection it accepts. Tear-down answers the
// reads still held and drops the connections, the server and the volumes; a test's own clients go first
// (a subclass resets them before calling TearDown).
//
// Thread safety: the test thread drives the fixture; the login server
// records the connections it accepts on its reactor thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "localvolume/zrlocalvolumetestsupport.h"
#include "message/zrmessageobjecttypes.h"
#include "protocol/zrconnection.h"
#include "relayserver/zrvolumerelayserver.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "session/zrsessiontestsupport.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"

namespace zrrelayservertest {

inline constexpr wchar_t kAgent[] = L"desktop";
inline constexpr wchar_t kUser[] = L"alice";
inline constexpr wchar_t kPassword[] = L"correct horse";
inline constexpr int32_t kPeer = zrtest::kRigUserId;
inline constexpr uint32_t kVolumeId = 7;
inline constexpr wchar_t kHeldMount[] = L"/held";

class RelayServerFixture : public testing::Test {
 protected:
  void SetUp() override {
    zrtest::prepareTypes();
    zrRegisterMessageObjectTypes();
    ZrThreadTaskManager::getDefault()->start();
    config()->setFairnessEnabled(false);
    config()->setDelay(0);
    config()->setVolumeId(0);
    zrlocalvolumetest::openSeeded(m_rig, m_store, kVolumeId, true, {});
    ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    ZrVolumeManager::instance()->mountVolume(ZrDsId(kHeldMount), &m_held);
  }
  void TearDown() override {
    // Reads still held are answered, so that the server's listeners of them
    // (and the sessions and channels they keep) end.
    m_held.release();
    m_server.reset();
    // Each answered listener ends on the relay's pool and tells the held
    // volume on its way out: the volume outlives them.
    EXPECT_TRUE(zrtest::waitUntil([&] { return m_held.answeredListenersEnded(); }));
    ZrVolumeManager::instance()->stop();
    m_rig.volume.reset();
  }

  static ZrVolumeRelayServerConfig* config() { return ZrVolumeRelayServerConfig::instance(); }

  // Starts the login server that serves relay channels.
  void listen() {
    m_server = std::make_unique<zrtest::LoginServer>(&m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    m_server->keepIncoming(ZrVolumeRelayServer::kTypeName);
  }

  // The connection the server accepted last; null before one.
  ZrConnectionRef lastIncoming() {
    if (!m_server) return ZrConnectionRef();
    std::vector<ZrConnectionRef> incoming = m_server->incoming();
    return incoming.empty() ? ZrConnectionRef() : std::move(incoming.back());
  }
  // Drops every connection the server accepted, as a failing service would.
  void dropConnections() {
    if (!m_server) return;
    for (ZrConnectionRef& connection : m_server->takeIncoming()) connection->closeWithoutRetry();
  }

  zrtest::TempDir m_dir;
  zrlocalvolumetest::MemStore m_store;
  zrlocalvolumetest::VolumeRig m_rig;
  zrsessiontest::HeldVolume m_held;
  zrtest::TestAuthBackend m_backend{kUser, kPeer, kPassword};
  std::unique_ptr<zrtest::LoginServer> m_server;
};

}  // namespace zrrelayservertest

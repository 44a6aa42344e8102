#pragma once
// What the login tests share: a wait for states read through their own
// locks, a client owner of logins that hands out scripted credentials, and
// a connection manager on a test reactor that accepts logins on 127.0.0.1
// over TCP and TLS through the installed authentication back end, and can
// keep the connections it accepts for a test to find its channels in.

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handshake/zrcapability.h"
#include "handshake/zrloginattemptlimiter.h"
#include "handshake/zrprotoauthbackend.h"
#include "login/zrloginhandler.h"
#include "login/zrlogininfo.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "test_support/zrmanagersetup.h"
#include "test_support/zrreactorthread.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrtestcerts.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"

namespace zrtest {

// The client's owner of logins: hands out queued credentials once each and
// records every status, capability and generation it is told, and with each
// status the password salt the server's hello reply gave (empty when none
// came).
class ScriptedLogins : public ZrLoginHandler {
 public:
  explicit ScriptedLogins(std::wstring domain = L"nimbulark.com") : m_domain(std::move(domain)) {}

  void add(const std::wstring& user, const std::wstring& password) {
    ZrMutexLock lock(m_lock);
    m_credentials.push_back({user, password});
  }
  bool getLogin(ZrLoginInfo& login, bool, const std::wstring&) override {
    ZrMutexLock lock(m_lock);
    if (m_credentials.empty()) return false;
    login.clear();
    login.setDomain(m_domain);
    login.setUserName(m_credentials.front().first);
    login.setPassword(m_credentials.front().second);
    m_credentials.pop_front();
    return true;
  }
  void loginStatus(const ZrLoginInfo& login, int32_t status) override {
    ZrMutexLock lock(m_lock);
    m_statuses.push_back(status);
    m_salts.push_back(login.getPasswordSalt());
    // The clear password never outlives the hello exchange.
    m_passwordsSeen += login.getPassword().empty() ? 0 : 1;
  }
  void capability(const ZrCapability& capability) override {
    ZrMutexLock lock(m_lock);
    m_updateStatuses.push_back(capability.getUpdateStatus());
  }
  void setMetadataGeneration(int32_t generation) override {
    ZrMutexLock lock(m_lock);
    m_generation = generation;
  }
  int32_t getMetadataGeneration() override { return -1; }

  std::vector<int32_t> statuses() {
    ZrMutexLock lock(m_lock);
    return m_statuses;
  }
  std::vector<std::vector<uint8_t>> salts() {
    ZrMutexLock lock(m_lock);
    return m_salts;
  }
  int32_t generation() {
    ZrMutexLock lock(m_lock);
    return m_generation;
  }
  int passwordsSeen() {
    ZrMutexLock lock(m_lock);
    return m_passwordsSeen;
  }

 private:
  const std::wstring m_domain;
  ZrMutex m_lock;
  std::deque<std::pair<std::wstring, std::wstring>> m_credentials;
  std::vector<int32_t> m_statuses;
  std::vector<std::vector<uint8_t>> m_salts;
  std::vector<int> m_updateStatuses;
  int32_t m_generation = -1;
  int m_passwordsSeen = 0;
};

// A connection manager on a reactor thread of its own, listening on
// 127.0.0.1 (a free port for TCP and one for TLS, certificates made at run
// time), with the back end installed and the protocol manager accepting
// the agent, and refused logins retried at once.
//
// Thread safety: made, driven and destroyed on the test's thread; the
// accepted connections are recorded on the reactor thread under a lock.
class LoginServer {
 public:
  LoginServer(ZrProtoAuthBackend* backend, const std::wstring& agent) {
    ZrLoginAttemptLimiter::instance()->clear();
    m_previousBackend = ZrProtoAuthBackend::install(backend);
    startProtocolAsAgent(agent);
    ZrProtocolManager::instance()->setLoginRetryBaseMs(0);
    m_certs = TestCerts::generate(m_dir.path());
    ZrConnectionManager::Options options;
    options.reactor = m_reactor.get();
    options.registerForConfiguration = false;
    m_manager = std::make_unique<ZrConnectionManager>(options);
    loadTestCertificates(*m_manager, m_certs);
    listenOnLoopback(*m_manager);
    ACE_INET_Addr bound;
    if (m_manager->getListenAddress(false, bound)) m_plainPort = bound.get_port_number();
    if (m_manager->getListenAddress(true, bound)) m_tlsPort = bound.get_port_number();
  }
  // Drops the connections kept, closes every connection and waits until
  // they are gone.
  ~LoginServer() {
    takeIncoming();
    m_manager->stop();
    EXPECT_TRUE(waitUntil([this] { return m_manager->sharedCount() == 0 && m_manager->unsharedCount() == 0; }));
    m_manager.reset();
    m_reactor.stop();
    ZrProtoAuthBackend::install(m_previousBackend);
  }
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  ZrConnectionManager& manager() { return *m_manager; }
  bool listening() const { return m_plainPort != 0 && m_tlsPort != 0; }
  u_short port(bool tls) const { return tls ? m_tlsPort : m_plainPort; }
  // TLS checks the name in the certificate.
  ZrServerAddress address(bool tls) const { return ZrServerAddress(tls ? L"localhost" : L"127.0.0.1", port(tls), tls); }
  // A client channel asking for the shared connection; its creation waits
  // for the login.
  void connect(ZrMessageChannel& channel, bool tls, ZrLoginHandler* logins) {
    channel.setClientSide(true);
    m_manager->attachChannel(address(tls), &channel, true, 0, logins);
    ZrConnectionRef connection = channel.getConnection();
    ASSERT_TRUE(connection);
    connection->getProtoChannel()->connectChannel(&channel);
  }

  // Lets peers ask for channels of the type, and from now on keeps a
  // reference to each connection the server accepts.
  void keepIncoming(const std::wstring& peerChannelType) {
    ZrProtocolManager::instance()->allowPeerChannelType(peerChannelType);
    ZrConnectionManager::ProtocolHooks hooks;
    hooks.startProtocolChannel = [this](ZrConnection* connection, bool outgoing) {
      if (!outgoing) {
        ZrMutexLock lock(m_incomingLock);
        m_incoming.push_back(ZrConnectionRef(connection));
      }
      connection->getProtoChannel()->start(connection, outgoing);
    };
    m_manager->setProtocolHooks(std::move(hooks));
  }
  // The connections kept, in the order accepted (references of their own).
  std::vector<ZrConnectionRef> incoming() {
    std::vector<ZrConnectionRef> out;
    ZrMutexLock lock(m_incomingLock);
    for (const ZrConnectionRef& connection : m_incoming) out.emplace_back(connection.get());
    return out;
  }
  // Hands over the connections kept; none are kept after it.
  std::vector<ZrConnectionRef> takeIncoming() {
    std::vector<ZrConnectionRef> out;
    ZrMutexLock lock(m_incomingLock);
    out.swap(m_incoming);
    return out;
  }

 private:
  ZrProtoAuthBackend* m_previousBackend = nullptr;
  TempDir m_dir;
  TestCerts m_certs;
  ReactorThread m_reactor;
  std::unique_ptr<ZrConnectionManager> m_manager;
  u_short m_plainPort = 0;
  u_short m_tlsPort = 0;
  ZrMutex m_incomingLock;  // guards m_incoming
  std::vector<ZrConnectionRef> m_incoming ZR_GUARDED_BY(m_incomingLock);
};

}  // namespace zrtest

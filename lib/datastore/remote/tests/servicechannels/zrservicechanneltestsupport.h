#pragma once
// What the service channel tests share: a service on 127.0.0.1 that logs
// peers in from a table of users and lets them open the service channels,
// with a server volume mounted at "/" in the process's volume manager; a
// client end that opens a service channel of a given type and asks it one
// request at a time; and a listener that records the statuses of the error
// answers the client receives (the message layer hands those to no handler,
// it posts them as events).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/zrdatabase.h"
#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "localvolume/zrlocalvolume.h"
#include "login/zrauthtoken.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "platform/zrmutex.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotocolmanager.h"
#include "servicechannels/zrservicechannels.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrvolumerig.h"
#include "test_support/zrwaituntil.h"

namespace zrservicechanneltest {

constexpr wchar_t kAgent[] = L"desktop";

// Records the status of every error answer a channel of this process
// receives.
class ErrorStatuses : public ZrPlatformEventListener {
 public:
  ErrorStatuses() : ZrPlatformEventListener(nullptr) { startListening(); }
  ~ErrorStatuses() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrMessageChannelErrorEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    ZrMutexLock lock(m_lock);
    m_statuses.push_back(static_cast<ZrMessageChannelErrorEvent*>(event)->m_status);
  }
  std::vector<int32_t> statuses() {
    ZrMutexLock lock(m_lock);
    return m_statuses;
  }

 private:
  ZrMutex m_lock;
  std::vector<int32_t> m_statuses;
};

// The client end of a service channel: opens the server's channel of the
// type it names.
class ClientChannel : public ZrMessageChannel {
 public:
  explicit ClientChannel(std::wstring serverType) : m_serverType(std::move(serverType)) {}
  ~ClientChannel() override { close(nullptr, true); }
  std::wstring getTypeName() const override { return m_serverType; }

 private:
  const std::wstring m_serverType;
};

// One answer of a request: the typed body, or the status of an error
// answer (0 with a body).
template <class Record>
struct Outcome {
  std::unique_ptr<Record> answer;
  int32_t status = 0;
};

template <class Record>
struct AnswerBox {
  ZrMutex lock;
  std::unique_ptr<Record> answer;
};

template <class Record>
class AnswerHandler : public ZrResponseHandlerT<ZrMessageChannel, Record> {
 public:
  AnswerHandler(const std::wstring& type, ZrMessageChannel* channel, std::shared_ptr<AnswerBox<Record>> box)
      : ZrResponseHandlerT<ZrMessageChannel, Record>(type, channel), m_box(std::move(box)) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<Record> answer, ZrConnection*) override {
    ZrMutexLock lock(m_box->lock);
    m_box->answer = std::move(answer);
  }

 private:
  std::shared_ptr<AnswerBox<Record>> m_box;
};

// Sends body as a request of requestType and waits for the answer of
// answerType or for an error answer (seen by errors).
template <class Record>
Outcome<Record> ask(ZrMessageChannel& channel, ErrorStatuses& errors, ZrObject& body, const std::wstring& requestType,
                    const std::wstring& answerType) {
  const size_t errorsBefore = errors.statuses().size();
  auto box = std::make_shared<AnswerBox<Record>>();
  const int32_t id =
      channel.sendRequest(std::make_unique<ZrMessage>(channel, body, requestType, 0, 0),
                          std::make_unique<AnswerHandler<Record>>(answerType, &channel, box), nullptr, true);
  Outcome<Record> outcome;
  EXPECT_NE(id, 0);
  const bool answered = zrtest::waitUntil([&] {
    ZrMutexLock lock(box->lock);
    return box->answer != nullptr || errors.statuses().size() > errorsBefore;
  });
  EXPECT_TRUE(answered);
  channel.removeResponseHandler(id);
  ZrMutexLock lock(box->lock);
  outcome.answer = std::move(box->answer);
  if (!outcome.answer && answered) outcome.status = errors.statuses().back();
  return outcome;
}

// A service on 127.0.0.1 with the service channels, the users of the table
// ("alice" 41, "bob" 42 and the super user "root" 43, all with the password
// "pw"), and a server volume (id kServerVolumeId) mounted at "/" of the
// process's volume manager.
class ServiceFixture : public testing::Test {
 protected:
  static constexpr uint32_t kServerVolumeId = 5;
  static constexpr int32_t kAlice = 41;
  static constexpr int32_t kBob = 42;
  static constexpr int32_t kRoot = 43;

  void SetUp() override {
    zrtest::prepareTypes();
    zrRegisterMessageObjectTypes();
    ZrThreadTaskManager::getDefault()->start();
    m_backend.addUser(L"alice", kAlice, L"pw");
    m_backend.addUser(L"bob", kBob, L"pw");
    m_backend.addUser(L"root", kRoot, L"pw");
    m_backend.setRoles(L"root", ZrAuthToken::kSuperUserRole);
    m_server = std::make_unique<zrtest::LoginServer>(&m_backend, kAgent);
    ASSERT_TRUE(m_server->listening());
    zr_servicechannels::allowPeerChannels(*ZrProtocolManager::instance());
    m_errors = std::make_unique<ErrorStatuses>();
  }
  void TearDown() override {
    m_server.reset();
    m_clients.clear();
    m_errors.reset();
    ZrVolumeManager::instance()->stop();
    m_volume.volume.reset();
  }

  // Opens the server volume over db and mounts it at "/".
  void serveVolume(std::unique_ptr<ZrDatabase> db) {
    m_volume.build(std::move(db), kServerVolumeId, true);
    m_volume.volume->open();
    ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), m_volume.volume.get());
  }
  // Closes the server volume and forgets its mount (a restart of the
  // service's datastore).
  void stopVolume() {
    ZrVolumeManager::instance()->stop();
    m_volume.volume.reset();
  }

  // A client end of the server type, logged in as the user on a connection
  // of its own, once open.
  ClientChannel& openClient(const std::wstring& serverType, const std::wstring& user) {
    auto logins = std::make_unique<zrtest::ScriptedLogins>();
    logins->add(user, L"pw");
    auto channel = std::make_unique<ClientChannel>(serverType);
    channel->setClientSide(true);
    m_server->manager().attachChannel(m_server->address(false), channel.get(), false, 0, logins.get());
    ZrConnectionRef connection = channel->getConnection();
    EXPECT_TRUE(connection);
    if (connection) connection->getProtoChannel()->connectChannel(channel.get());
    EXPECT_TRUE(zrtest::waitUntil([&] { return channel->getState() == ZrMessageChannel::CHANSTATE_OPEN; }));
    ClientChannel& opened = *channel;
    m_clients.push_back({std::move(logins), std::move(channel)});
    return opened;
  }

  struct Client {
    std::unique_ptr<zrtest::ScriptedLogins> logins;
    std::unique_ptr<ClientChannel> channel;
  };

  zrtest::TestAuthBackend m_backend;
  zrtest::VolumeRig m_volume;
  std::unique_ptr<ErrorStatuses> m_errors;
  // Goes before the channels it serves.
  std::unique_ptr<zrtest::LoginServer> m_server;
  std::vector<Client> m_clients;
};

}  // namespace zrservicechanneltest

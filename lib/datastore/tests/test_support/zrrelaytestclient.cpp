/*
 * Journals the answers and server requests that reach a relay channel, and the statuses of channel
 * error events. Both recorder classes hand their message to RelayTestClient::note, which appends
 * it to one mutex-guarded list; withId, ofType and the waits filter copies of that list. A test
 * calls send, keeps the id it returns and passes it to awaitId or answerTo.
 */
#include "test_support/zrrelaytestclient.h"

#include <gtest/gtest.h>

#include <utility>

#include "event/zrplatformevent.h"
#include "event/zrplatformevents.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "test_support/zrwaituntil.h"

namespace zrtest {

class RelayTestClient::AnswerRecorder : public ZrResponseHandler {
 public:
  AnswerRecorder(const wchar_t* type, RelayTestClient& client) : ZrResponseHandler(type), m_client(client) {}
  void handle(ZrMessage& message, ZrConnection*) override { m_client.note(message); }

 private:
  RelayTestClient& m_client;
};

class RelayTestClient::RequestRecorder : public ZrRequestHandler {
 public:
  RequestRecorder(const wchar_t* type, RelayTestClient& client) : ZrRequestHandler(type), m_client(client) {}
  void handle(ZrMessage& message, ZrConnection*) override { m_client.note(message); }

 private:
  RelayTestClient& m_client;
};

RelayTestClient::RelayTestClient() {
  // The server's own two request types need handlers too. The client owns them in
  // m_serverRequests, and registration gets a raw pointer.
  for (const wchar_t* type : {zr_relay::kDevSchema, zr_relay::kVolumeValidation}) {
    m_serverRequests.push_back(std::make_unique<RequestRecorder>(type, *this));
    registerRequestHandler(m_serverRequests.back().get());
  }
}

RelayTestClient::~RelayTestClient() {
  // The channel is closed and its handlers are unregistered while the journal and m_serverRequests
  // still exist, as members are destroyed only after this body.
  close(nullptr, false);
  for (auto& handler : m_serverRequests) removeRequestHandler(handler.get());
}

std::wstring RelayTestClient::getTypeName() const { return ZrVolumeRelayServer::kTypeName; }

int32_t RelayTestClient::send(const wchar_t* type, ZrObject& body, const wchar_t* answerType) {
  return sendRequest(std::make_unique<ZrMessage>(*this, body, type, 0, 0),
                     std::make_unique<AnswerRecorder>(answerType, *this), nullptr, true);
}

std::vector<RelayReceived> RelayTestClient::received() {
  ZrMutexLock lock(m_lock);
  return m_received;
}

std::vector<RelayReceived> RelayTestClient::withId(int32_t id) {
  std::vector<RelayReceived> out;
  for (RelayReceived& r : received()) {
    if (r.id == id) out.push_back(r);
  }
  return out;
}

std::vector<RelayReceived> RelayTestClient::ofType(const std::wstring& type) {
  std::vector<RelayReceived> out;
  for (RelayReceived& r : received()) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

bool RelayTestClient::awaitId(int32_t id, size_t count) {
  // Each poll filters a fresh copy of the journal, so the lock is free between polls for note to
  // append.
  return waitUntil([&] { return withId(id).size() >= count; });
}

bool RelayTestClient::awaitType(const std::wstring& type) {
  return waitUntil([&] { return !ofType(type).empty(); });
}

RelayReceived RelayTestClient::answerTo(int32_t id) {
  EXPECT_TRUE(awaitId(id)) << id;
  std::vector<RelayReceived> answers = withId(id);
  // After a timeout the list may be empty, and front() on it would be undefined, hence the default
  // RelayReceived with id 0.
  return answers.empty() ? RelayReceived() : answers.front();
}

void RelayTestClient::note(ZrMessage& message) {
  RelayReceived r;
  r.type = message.getHeader().m_strType;
  r.id = message.getHeader().m_msgID;
  // The body is copied and rebuilt before the lock is taken; without a body r.body stays null.
  if (std::unique_ptr<ZrRecord> body = message.copyBody()) {
    r.body = ZrObjectManager::instance().createFromRecord(*body);
  }
  ZrMutexLock lock(m_lock);
  m_received.push_back(std::move(r));
}

ChannelRefusals::ChannelRefusals() { startListening(); }

ChannelRefusals::~ChannelRefusals() { stopListening(); }

bool ChannelRefusals::accepts(ZrPlatformEvent* event) {
  return dynamic_cast<ZrMessageChannelErrorEvent*>(event) != nullptr;
}

void ChannelRefusals::handle(ZrPlatformEvent* event) {
  ZrMutexLock lock(m_lock);
  // The static_cast relies on accepts, which admits this event type alone.
  m_statuses.push_back(static_cast<ZrMessageChannelErrorEvent*>(event)->m_status);
}

std::vector<int32_t> ChannelRefusals::statuses() {
  ZrMutexLock lock(m_lock);
  return m_statuses;
}

}  // namespace zrtest

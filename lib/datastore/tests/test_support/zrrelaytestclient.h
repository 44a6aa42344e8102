#pragma once
// The client end of a relay channel as tests drive it, speaking raw relay
// messages: RelayTestClient asks its peer for a "ZrVolumeRelayServer"
// channel, sends requests with any body (well formed or not), and journals
// every answer together with the server's own requests ("DevSchema",
// "VolumeValidation"). ChannelRefusals records the statuses of the refused
// answers that channels of this process receive: the message layer hands a
// reply with a status to no handler, it posts it as an event.
//
// Thread safety: send and the journal's readers may be called from any
// thread; the journal is appended on the connection's input thread and
// guarded by a mutex. The client is attached and closed by the test's
// thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event/zrplatformeventlistener.h"
#include "object/zrobject.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"

class ZrMessage;
class ZrPlatformEvent;

namespace zrtest {

// One message the client received: its type, id and body object (null when
// it had none or its record type is unknown).
struct RelayReceived {
  std::wstring type;
  int32_t id = 0;
  std::shared_ptr<ZrObject> body;

  template <class T>
  T* as() const {
    return dynamic_cast<T*>(body.get());
  }
};

class RelayTestClient : public ZrMessageChannel {
 public:
  RelayTestClient();
  ~RelayTestClient() override;
  RelayTestClient(const RelayTestClient&) = delete;
  RelayTestClient& operator=(const RelayTestClient&) = delete;

  std::wstring getTypeName() const override;

  // Sends body as a request of type; its answers (of answerType) are
  // journaled under the id returned.
  int32_t send(const wchar_t* type, ZrObject& body, const wchar_t* answerType);

  // The journal, in arrival order.
  std::vector<RelayReceived> received();
  // The messages received with the id, or of the type, in arrival order.
  std::vector<RelayReceived> withId(int32_t id);
  std::vector<RelayReceived> ofType(const std::wstring& type);
  // Bounded waits (zrtest::waitUntil) for count messages with the id, or
  // one of the type; false when the bound passed.
  bool awaitId(int32_t id, size_t count = 1);
  bool awaitType(const std::wstring& type);
  // The first answer to a request once it came (a failed expectation and
  // an empty answer when it did not).
  RelayReceived answerTo(int32_t id);

 private:
  class AnswerRecorder;
  class RequestRecorder;

  void note(ZrMessage& message);

  std::vector<std::unique_ptr<ZrRequestHandler>> m_serverRequests;
  ZrMutex m_lock;  // guards m_received
  std::vector<RelayReceived> m_received ZR_GUARDED_BY(m_lock);
};

class ChannelRefusals : public ZrPlatformEventListener {
 public:
  ChannelRefusals();
  ~ChannelRefusals() override;
  bool accepts(ZrPlatformEvent* event) override;
  void handle(ZrPlatformEvent* event) override;
  // The statuses, in arrival order.
  std::vector<int32_t> statuses();

 private:
  ZrMutex m_lock;  // guards m_statuses
  std::vector<int32_t> m_statuses ZR_GUARDED_BY(m_lock);
};

}  // namespace zrtest

#pragma once
// ZrIncrCounterChannel: the channel a peer opens (by its type name
// "ZrIncrCounterChannel") to add one to its server sync counter and learn
// the new value. Each "IncrCounterRequest" (icc::ZrIncrCounterRequest)
// names the counter's DsId; the counter is incremented by one (a missing
// counter is created with the value 1) and "IncrCounterResponse"
// (icc::ZrIncrCounterResponse) answers with its value, 0 when the increment
// failed.
//
// What a peer may increment: only the server sync counter of its own
// bucket ("<bucket>/<number>_server_sync_ctr", the DsId manager's
// getServerSyncCounterDsId, where the bucket is the user id the peer
// logged in with). Any other DsId, and any request from a peer that has not
// logged in, is refused with status 2 and changes nothing. Serial counters
// are the super user's on a volume: the increment runs with the peer's
// token given the super-user role and the channel's agent name, for the one
// DsId the channel has checked. A body that does not parse is answered with
// status 3 and the channel goes on serving.
//
// Thread safety: requests of one channel run one after another on its
// serial task group, channels side by side on the default pool; requests
// still queued when the channel closes are dropped without replies.

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrservicechannel.h"

class ZrConnection;
class ZrMessageHeader;

class ZrIncrCounterChannel : public ZrServiceChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrIncrCounterChannel";
  static constexpr wchar_t kRequestType[] = L"IncrCounterRequest";
  static constexpr wchar_t kResponseType[] = L"IncrCounterResponse";
  // The agent name of the increments' token.
  static constexpr wchar_t kAgentName[] = L"ZrIncrCounterChannel";
  // A new counter's value, and the amount added to an existing one.
  static constexpr int64_t kInitialValue = 1;
  static constexpr int64_t kIncrement = 1;
  // The status of the answer to a DsId the peer may not increment.
  static constexpr int32_t kRefusedStatus = ZrVolumeStatus::ACCESS_DENIED;
  static constexpr wchar_t kRefusedText[] = L"counter not served";

  // Registers the "IncrCounterRequest" handler.
  ZrIncrCounterChannel();
  ~ZrIncrCounterChannel() override;

  // Logs "Closing channel", then stops the task group.
  void onClose() override;

  // The handler's work on the input thread: refuses a peer that has not
  // logged in and a DsId it may not increment, else queues the increment.
  void handleRequest(const ZrMessageHeader& header, std::unique_ptr<icc::ZrIncrCounterRequest> request,
                     ZrConnection* connection);
  // Increments the counter with the token and answers the request.
  void incrementCounter(const ZrAuthToken& token, const ZrDsId& counter, int32_t msgId, ZrConnection* connection);

  // Whether counter is the server sync counter of the user's own bucket,
  // exactly as the DsId manager builds it.
  static bool isServedCounter(const ZrDsId& counter, int32_t userId);

 private:
  std::unique_ptr<ZrRequestHandler> m_handler;
};

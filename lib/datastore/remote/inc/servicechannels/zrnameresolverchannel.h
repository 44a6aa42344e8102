#pragma once
// ZrNameResolverChannel: the channel a peer opens (by its type name
// "ZrNameResolverChannel") to turn a user id into the user's name (the
// primary e-mail address) or a name into the id. Each "NameResolver"
// request names a domain and an id or a name; the authentication manager
// asks the handler of that domain, and the answer is a ZrNameResolverMsg of
// the same type telling whether the user was found.
//
// Only a peer that has logged in may ask: a request from any other is
// refused with status 2 (account names and addresses are not handed to
// anonymous peers; the protocol channel creates no channel for such a peer
// in the first place). A body that does not parse is answered with status
// 3 and the channel goes on serving.
//
// Thread safety: requests are taken on the connection's input thread and
// looked up on the channel's serial task group (a look-up may read the
// datastore; the input thread serves every channel of the connection). The
// authentication manager guards itself.

#include <cstdint>
#include <memory>

#include "servicechannels/zrnameresolvermsg.h"
#include "servicechannels/zrservicechannel.h"

class ZrAuthManager;
class ZrConnection;
class ZrMessageHeader;

class ZrNameResolverChannel : public ZrServiceChannel {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrNameResolverChannel";
  static constexpr wchar_t kMessageType[] = L"NameResolver";

  // Registers the "NameResolver" handler.
  ZrNameResolverChannel();
  ~ZrNameResolverChannel() override;

  // The handler's work on the input thread: refuses a peer that has not
  // logged in, else queues the look-up.
  void handleRequest(const ZrMessageHeader& header, std::unique_ptr<ZrNameResolverMsg> request,
                     ZrConnection* connection);
  // Looks the user up through the process's authentication manager and
  // answers the request.
  void handleResolveRequest(const ZrNameResolverMsg& request, int32_t msgId, ZrConnection* connection);

  // The answer to a request: found with the user's id and primary address,
  // or not found with the request's id and name; the request's domain.
  // Failures of the look-up (an unknown domain, a handler's error, a user
  // without a primary address) are logged and answer "not found".
  static ZrNameResolverMsg resolve(ZrAuthManager& authManager, const ZrNameResolverMsg& request);

 private:
  std::unique_ptr<ZrRequestHandler> m_handler;
};

#include "servicechannels/zrnameresolverchannel.h"

#include <memory>

#include "auth/zrauthexception.h"
#include "auth/zrauthmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "message/zrmessageheader.h"
#include "user/zruser.h"

namespace {

ZrLogger* nameResolverLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.name_resolver");
  return log;
}

class ResolveRequestHandler : public ZrServiceRequestHandler<ZrNameResolverChannel, ZrNameResolverMsg> {
 public:
  explicit ResolveRequestHandler(ZrNameResolverChannel* channel)
      : ZrServiceRequestHandler(ZrNameResolverChannel::kMessageType, channel) {}
  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrNameResolverMsg> request,
                    ZrConnection* connection) override {
    getChannel()->handleRequest(header, std::move(request), connection);
  }
};

class ResolveTask : public ZrServiceChannelTask {
 public:
  ResolveTask(ZrNameResolverChannel* channel, std::unique_ptr<ZrNameResolverMsg> request, int32_t msgId,
              ZrConnection* connection)
      : ZrServiceChannelTask(connection, msgId), m_channel(channel), m_request(std::move(request)) {}
  void execute() override { m_channel->handleResolveRequest(*m_request, msgId(), connection()); }

 private:
  ZrNameResolverChannel* const m_channel;
  std::unique_ptr<ZrNameResolverMsg> m_request;
};

}  // namespace

ZrNameResolverChannel::ZrNameResolverChannel() : m_handler(std::make_unique<ResolveRequestHandler>(this)) {
  registerRequestHandler(m_handler.get());
}

ZrNameResolverChannel::~ZrNameResolverChannel() {
  stopTasks();
  removeRequestHandler(m_handler.get());
}

void ZrNameResolverChannel::handleRequest(const ZrMessageHeader& header, std::unique_ptr<ZrNameResolverMsg> request,
                                          ZrConnection* connection) {
  if (refuseUnauthenticated(nameResolverLog(), header, connection)) return;
  post(std::make_unique<ResolveTask>(this, std::move(request), header.m_msgID, connection));
}

void ZrNameResolverChannel::handleResolveRequest(const ZrNameResolverMsg& request, int32_t msgId,
                                                 ZrConnection* connection) {
  ZrNameResolverMsg reply = resolve(*ZrAuthManager::instance(), request);
  sendReply(reply, kMessageType, msgId, connection);
}

ZrNameResolverMsg ZrNameResolverChannel::resolve(ZrAuthManager& authManager, const ZrNameResolverMsg& request) {
  ZrLogger* const log = nameResolverLog();
  ZrNameResolverMsg reply;
  reply.setDomain(request.getDomain());
  reply.setId(request.getId());
  reply.setName(request.getName());
  std::unique_ptr<ZrUser> user;
  bool found = false;
  try {
    if (request.getId() != ZrNameResolverMsg::kNoId) {
      ZR_LOG(log, ZR_LOG_DEBUG2, L"Resolving user with ID " << request.getId());
      found = authManager.getUserById(request.getDomain(), request.getId(), user);
    } else if (!request.getName().empty()) {
      ZR_LOG(log, ZR_LOG_DEBUG2, L"Resolving user with username " << request.getName());
      found = authManager.getUserByName(request.getDomain(), request.getName(), user);
    } else {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"resolve request missing valid id or username");
    }
    if (found && user) {
      // Throws for a user without a primary address: answered as not found.
      const std::wstring name = user->getEmailAddr();
      reply.setId(user->getUserId());
      reply.setName(name);
    }
  } catch (const ZrAuthException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"handleResolveRequest: user lookup failed with auth exception: " << e.message());
    found = false;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"handleResolveRequest: user lookup failed: " << e.message());
    found = false;
  }
  if (!found) {
    reply.setId(request.getId());
    reply.setName(request.getName());
  }
  ZR_LOG(log, ZR_LOG_DEBUG2, (found ? L"resolve succeeded" : L"resolve failed"));
  reply.setFound(found);
  return reply;
}

#include "servicechannels/zrservicechannel.h"

#include <memory>
#include <utility>

#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "protocol/zrconnection.h"
#include "task/zrtaskgroup.h"

ZrServiceChannel::ZrServiceChannel(ZrChannelHost* host)
    : ZrMessageChannel(host), m_tasks(std::make_unique<ZrTaskGroup>(nullptr, true)) {
  m_tasks->start();
}

ZrServiceChannel::~ZrServiceChannel() { stopTasks(); }

void ZrServiceChannel::channelOpened(ZrConnection* connection) {
  // Read before the channel's own locks are taken: the protocol channel
  // that opens a peer's channel holds its locks already, so the order stays
  // the protocol channel's first.
  ZrAuthToken token;
  const bool authenticated = connection != nullptr && connection->getPeerToken(token);
  {
    ZrMutexLock lock(m_lock);
    m_peerAuthenticated = authenticated;
    m_peerToken = token;
  }
  ZrMessageChannel::channelOpened(connection);
}

void ZrServiceChannel::onClose() { stopTasks(); }

bool ZrServiceChannel::getPeerToken(ZrAuthToken& out) {
  ZrMutexLock lock(m_lock);
  if (!m_peerAuthenticated) return false;
  out = m_peerToken;
  return true;
}

bool ZrServiceChannel::post(std::unique_ptr<ZrTask> task) {
  {
    ZrMutexLock lock(m_lock);
    if (!m_stopped) {
      m_tasks->addTask(std::move(task));
      return true;
    }
  }
  task.reset();
  return false;
}

void ZrServiceChannel::stopTasks() {
  {
    ZrMutexLock lock(m_lock);
    m_stopped = true;
  }
  // Outside the lock, which posting takes: stopping waits for a running
  // task.
  m_tasks->stop();
}

void ZrServiceChannel::sendStatusReply(const ZrMessageHeader& request, ZrConnection* connection, int32_t status,
                                       const std::wstring& text) {
  sendMessage(
      std::make_unique<ZrMessage>(*this, request.m_strType, ZrMessageHeader::kReply, request.m_msgID, status, text),
      connection, true);
}

void ZrServiceChannel::sendReply(ZrObject& body, const std::wstring& type, int32_t msgId, ZrConnection* connection) {
  sendMessage(std::make_unique<ZrMessage>(*this, body, type, ZrMessageHeader::kReply, msgId), connection, true);
}

bool ZrServiceChannel::refuseUnauthenticated(ZrLogger* log, const ZrMessageHeader& request, ZrConnection* connection) {
  ZrAuthToken token;
  if (getPeerToken(token)) return false;
  ZR_LOG_LOC(log, ZR_LOG_ERROR,
             L"refusing " << request.m_strType << L" request from a peer that is not authenticated ("
                          << (connection != nullptr ? connection->getPeerName() : std::wstring(L"unknown peer"))
                          << L")");
  sendStatusReply(request, connection, kNotAuthenticatedStatus, kNotAuthenticatedText);
  return true;
}

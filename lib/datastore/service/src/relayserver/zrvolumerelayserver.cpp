/*
 * Serves one relay channel: it registers the request handlers, binds the channel to the peer's
 * identity when it opens, and hands request tasks to a scheduler chosen by configuration. Tasks
 * and query listeners run on other threads and may outlast the channel, so they take a guard from
 * the shared status holder before they use this object, and shutdown marks that holder gone.
 * Running queries sit in a cursor table keyed by query id. The scheduler and the table have a lock
 * each, and no method here holds both at once.
 */
#include "relayserver/zrvolumerelayserver.h"

#include <memory>
#include <random>
#include <utility>

#include "log/zrlog.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "monitor/zraggregationevent.h"
#include "monitor/zrplatformmonitoragent.h"
#include "platform/zrmutex.h"
#include "protocol/zrconnection.h"
#include "query/zrquery.h"
#include "relay/zrrelaymessagetypes.h"
#include "relay/zrschemamsg.h"
#include "relay/zrvolvalidatemessage.h"
#include "relayserver/zrdsrelaylistener.h"
#include "relayserver/zrvolumerelayscheduler.h"
#include "relayserver/zrvolumerelayserverconfig.h"
#include "relayserver/zrvolumerelayservertasks.h"
#include "relayserver/zrvolumeserverthreadpool.h"
#include "relayserver/zrvrsresulttaskmanager.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "zrvolumerelayhandlers.h"

namespace {

// The process-wide count of relay servers; the first gets 1, none is
// reused.
uint32_t nextSerialNumber() {
  static std::atomic<uint32_t> s_serial{0};
  return s_serial.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// The session key of a new channel: picks a remote volume's channel, not a
// secret.
uint32_t drawSessionKey() {
  // One generator serves all channels and is not thread-safe by itself, hence the lock.
  // minstd_rand yields values from 1 to 2147483646, so a session key is never 0.
  static ZrMutex s_lock;
  static std::minstd_rand s_random(std::random_device{}());
  ZrMutexLock guard(s_lock);
  return static_cast<uint32_t>(s_random());
}

}  // namespace

ZrVolumeRelayServer::ZrVolumeRelayServer()
    : m_log(zrGetLogger(L"datastore.volumerelayserver")),
      m_answerGroup(ZrTaskGroup::create(ZrVRSResultTaskManager::instance(), true)),
      m_requestGroup(std::make_unique<ZrTaskGroup>(ZrVolumeServerThreadPool::instance(), true)),
      m_sessionKey(drawSessionKey()),
      m_holder(std::make_shared<ZrMessageChannelExistsStatusHolder>(m_answerGroup)),
      m_listeners(std::make_shared<ZrRelayListenerSet>()),
      m_serialNumber(nextSerialNumber()) {
  using namespace zr_relay_handlers;
  m_channelToken.setUserId(kNoUser);
  m_handlers.push_back(std::make_unique<QueryHandler>(zr_relay::kExecuteQuery, *this, 0));
  m_handlers.push_back(std::make_unique<QueryHandler>(zr_relay::kOpenQuery, *this, 1));
  m_handlers.push_back(std::make_unique<CloseQueryHandler>(*this));
  m_handlers.push_back(std::make_unique<GetObjectHandler>(*this));
  m_handlers.push_back(std::make_unique<SaveObjectHandler>(*this));
  m_handlers.push_back(std::make_unique<RemoveObjectHandler>(*this));
  m_handlers.push_back(std::make_unique<IncrCounterHandler>(*this));
  m_handlers.push_back(std::make_unique<IncrCounterIfEqualHandler>(*this));
  m_handlers.push_back(std::make_unique<QueryHandler>(zr_relay::kQueryResultCount, *this, 2));
  m_handlers.push_back(std::make_unique<BucketChidHandler>(*this));
  m_handlers.push_back(std::make_unique<FileFolderSearchQueryHandler>(*this));
  m_handlers.push_back(std::make_unique<UserSearchQueryHandler>(*this));
  // The channel gets raw pointers while m_handlers keeps ownership, so the handlers must be
  // removed again before that vector goes.
  for (const std::unique_ptr<ZrRequestHandler>& handler : m_handlers) registerRequestHandler(handler.get());
  setName(kTypeName);
  m_answerGroup->start();
  m_requestGroup->start();
}

ZrVolumeRelayServer::~ZrVolumeRelayServer() {
  shutdown();
  // Never opened channels skip the removal in shutdown; no handler may stay
  // behind in the channel's table once it is destroyed.
  removeHandlers();
}

std::wstring ZrVolumeRelayServer::getTypeName() const { return kTypeName; }

// ---- Opening ----

void ZrVolumeRelayServer::channelOpened(ZrConnection* connection) { open(connection); }

// The order counts: the peer token is read first because the login event, the group name and the
// request sessions draw on it, and the scheduler comes last. Until it exists, schedule() logs and
// drops whatever arrives.
void ZrVolumeRelayServer::open(ZrConnection* connection) {
  if (connection != nullptr && connection->getPeerToken(m_channelToken)) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Opening with peer token ID " << m_channelToken.getUserId());
  } else {
    // Never a token of its own: a peer that has not logged in gets nothing
    // done on this channel.
    m_refused = true;
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Relay channel opened on a connection whose peer is not authenticated; its requests are refused");
  }
  m_opened = true;
  reportEvent(L"remote_vol_login", true);
  sendDevSchema(connection);
  ZrMessageChannel::channelOpened(connection);
  m_requestGroup->setName(m_channelToken.getAgentName() + L":" + m_channelToken.getIPAddress() + L"/" +
                          std::to_wstring(getChannelID()));
  ZrVolumeRelayServerConfig* config = ZrVolumeRelayServerConfig::instance();
  ZrMutexLock lock(m_schedulerLock);
  if (config->isFairnessEnabled()) {
    // The serial number is unique to this server object, so two channels whose masked ids coincide
    // still get different fairness keys.
    const ZrRelayChannelKey key{m_serialNumber,
                                static_cast<uint32_t>(getChannelID()) & ZrRelayChannelKey::kChannelIdMask};
    m_scheduler = std::make_unique<ZrVolumeRelayFairScheduler>(key, config->getDelay());
    m_fair = true;
  } else {
    m_scheduler = std::make_unique<ZrVolumeRelayUnfairScheduler>(*m_requestGroup);
    m_fair = false;
  }
}

void ZrVolumeRelayServer::reportEvent(const wchar_t* name, bool withAgent) {
  ZrAggregationEvent event(name);
  event.addField(L"addr", m_channelToken.getIPAddress());
  if (withAgent) event.addField(L"agent", m_channelToken.getAgentName());
  event.addIntField(L"userid", m_channelToken.getUserId());
  ZrPlatformMonitorAgent::instance()->reportAggregationEvent(event);
}

// ---- Closing ----

void ZrVolumeRelayServer::onClose() {
  if (m_opened) reportEvent(L"remote_vol_logout", false);
  shutdown();
}

// Guards still out mean that a task or listener is working with this object, which therefore must
// not be destroyed yet.
bool ZrVolumeRelayServer::isHeldAfterClose() { return m_holder->guardCount() > 0; }

void ZrVolumeRelayServer::shutdown() {
  // Both onClose() and the destructor come here; the exchange lets the first caller through and
  // turns the rest away, even when they arrive together.
  if (m_shutDown.exchange(true, std::memory_order_acq_rel)) return;
  bool opened = false;
  {
    ZrMutexLock lock(m_schedulerLock);
    // The handlers are removed further down just for a channel whose open() got as far as the
    // scheduler; the destructor covers the others.
    opened = m_scheduler != nullptr;
    if (m_fair && m_scheduler) m_scheduler->close();
  }
  // Queued tasks go unrun; a running one finishes on its own (it finds the
  // channel gone below), so this waits for nobody.
  m_requestGroup->cancelAll(true);
  (void)m_holder->markGone();
  // Emptied after the holder is marked gone: tasks register queries under a guard, which they no
  // longer get, so no cursor should slip in behind the swap.
  std::map<uint32_t, std::shared_ptr<ZrQuery>> cursors;
  {
    ZrMutexLock lock(m_cursorLock);
    cursors.swap(m_cursors);
  }
  // Closed outside the table's lock: a close waits for the query's
  // notifications, which never need the table.
  for (auto& [id, query] : cursors) query->close();
  cursors.clear();
  if (opened) {
    removeHandlers();
    std::unique_ptr<ZrVolumeRelaySchedulerInterface> scheduler;
    {
      // Moved out under the lock but destroyed after it is released, at the end of the outer
      // block. From here on schedule() finds no scheduler and drops its task.
      ZrMutexLock lock(m_schedulerLock);
      scheduler = std::move(m_scheduler);
    }
  }
}

// For an opened channel this runs twice, in shutdown() and again in the destructor, so removing a
// handler a second time has to stay harmless.
void ZrVolumeRelayServer::removeHandlers() {
  for (const std::unique_ptr<ZrRequestHandler>& handler : m_handlers) removeRequestHandler(handler.get());
}

// ---- Requests ----

std::unique_ptr<ZrDatastoreSession> ZrVolumeRelayServer::openRequestSession(const ZrAuthToken& requestToken) {
  // The channel's identity, whatever the request claims; only the agent's
  // host information of the relay's own agents is taken over.
  ZrAuthToken token = m_channelToken;
  const std::wstring& hostInfo = requestToken.getAgentHostInfo();
  // A host string shorter than the prefix compares unequal and is ignored; compare() at position 0
  // does not throw, even for an empty string.
  if (hostInfo.compare(0, std::char_traits<wchar_t>::length(kAgentHostInfoPrefix), kAgentHostInfoPrefix) == 0) {
    token.setAgentHostInfo(hostInfo);
  }
  auto session = std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  session->openWithSessionKey(token, m_sessionKey);
  return session;
}

// Zero on either side means that no particular volume is demanded. With 5 configured, requests for
// 0 and 5 pass and 6 fails; with 0 configured, any request passes.
bool ZrVolumeRelayServer::isLocalVolume(uint32_t requestedVolumeId) {
  const uint32_t configured = ZrVolumeRelayServerConfig::instance()->getVolumeId();
  return requestedVolumeId == 0 || configured == 0 || requestedVolumeId == configured;
}

void ZrVolumeRelayServer::volumeValidationFailed(ZrConnection* connection, uint32_t requestedVolumeId) {
  m_answerGroup->addTask(std::make_unique<ZrVolValidationFailureTask>(
      *this, m_holder, connection, ZrVolumeRelayServerConfig::instance()->getVolumeId(), requestedVolumeId));
}

void ZrVolumeRelayServer::schedule(std::unique_ptr<ZrVolumeRelayTask> task) {
  // The same lock covers the hand-over and the scheduler's removal in shutdown(), so the scheduler
  // cannot vanish during the call. A dropped task is destroyed with its pointer.
  ZrMutexLock lock(m_schedulerLock);
  if (!m_scheduler) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"request dropped: the channel has no scheduler");
    return;
  }
  m_scheduler->schedule(std::move(task));
}

// ---- Sending ----

void ZrVolumeRelayServer::sendAnswer(const std::wstring& type, ZrObject& body, int32_t msgId, bool flush) {
  sendMessage(std::make_unique<ZrMessage>(*this, body, type, ZrMessageHeader::kReply, msgId), nullptr, flush);
}

void ZrVolumeRelayServer::sendStatus(const std::wstring& type, int32_t msgId, int32_t status, const std::wstring& text,
                                     ZrConnection* connection) {
  sendMessage(std::make_unique<ZrMessage>(*this, type, ZrMessageHeader::kReply, msgId, status, text), connection, true);
}

void ZrVolumeRelayServer::sendDevSchema(ZrConnection* connection) {
  ZrSchemaMsg body(zr_relay::kSchemaVersion);
  (void)sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kDevSchema, 0, 0), nullptr, connection, true);
}

void ZrVolumeRelayServer::sendVolumeValidation(ZrConnection* connection, uint32_t volumeId,
                                               uint32_t requestedVolumeId) {
  ZrVolValidateMessage body(volumeId, requestedVolumeId);
  (void)sendRequest(std::make_unique<ZrMessage>(*this, body, zr_relay::kVolumeValidation, 0, 0), nullptr, connection,
                    true);
}

// ---- Cursor table ----

void ZrVolumeRelayServer::registerQuery(std::shared_ptr<ZrQuery> query) {
  std::shared_ptr<ZrQuery> replaced;
  {
    ZrMutexLock lock(m_cursorLock);
    // A new id yields an empty slot and replaced stays null. If id 7 is registered twice, the
    // older query moves to replaced and the newer one takes the slot.
    std::shared_ptr<ZrQuery>& slot = m_cursors[query->getId()];
    replaced = std::move(slot);
    slot = std::move(query);
  }
  // Released outside the lock: the last holder closes the query.
}

// Removal decides who closes: the first caller gets the query, a later one for the same id gets
// null. Closing is left to the caller, outside the lock.
std::shared_ptr<ZrQuery> ZrVolumeRelayServer::unregisterQuery(uint32_t id) {
  ZrMutexLock lock(m_cursorLock);
  auto found = m_cursors.find(id);
  if (found == m_cursors.end()) return nullptr;
  std::shared_ptr<ZrQuery> query = std::move(found->second);
  m_cursors.erase(found);
  return query;
}

size_t ZrVolumeRelayServer::cursorCount() {
  ZrMutexLock lock(m_cursorLock);
  return m_cursors.size();
}

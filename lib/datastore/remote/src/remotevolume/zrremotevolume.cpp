#include "remotevolume/zrremotevolume.h"

#include <memory>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "monitor/zrplatformmonitoragent.h"
#include "protocol/zrchannelhost.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "remotevolume/zrpodmanager.h"
#include "remotevolume/zrremotevolumelisteners.h"
#include "remotevolume/zrvolumerelayclient.h"
#include "response/zrdatastorecounter.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrtimeutil.h"
#include "workspace/zrworkspaceidrepository.h"

namespace zr_remote_volume {

constexpr int32_t kRemoteError = ZrVolume::ERROR;
constexpr wchar_t kSyncWarning[] = L"Warning: accessing objects syncronously over a remote connection";

int32_t atLeastOne(int32_t channelCount) { return channelCount < 1 ? 1 : channelCount; }

// A channel opened (up) or lost its connection (down); runs on the
// volume's serial group.
class ZrRVolChannelStatusTask : public ZrTask {
 public:
  ZrRVolChannelStatusTask(ZrRemoteVolume& volume, ZrVolumeRelayClient& channel, bool up)
      : m_volume(volume), m_channel(channel), m_up(up) {}
  void execute() override {
    if (m_up) {
      m_volume.channelUp(m_channel);
    } else {
      m_volume.channelDown(m_channel);
    }
  }

 private:
  ZrRemoteVolume& m_volume;
  ZrVolumeRelayClient& m_channel;
  const bool m_up;
};

// Closes the channels of a refused service, then ends the process.
class ZrRVolRefuseTask : public ZrTask {
 public:
  explicit ZrRVolRefuseTask(ZrRemoteVolume& volume) : m_volume(volume) {}
  void execute() override {
    m_volume.closeChannels();
    const ZrRemoteVolume::Options& options = m_volume.getOptions();
    if (options.endProcess) {
      options.endProcess(ZrRemoteVolume::kRefusedServiceExitCode);
      return;
    }
    zr::terminateProcess(ZrRemoteVolume::kRefusedServiceExitCode);
  }

 private:
  ZrRemoteVolume& m_volume;
};

}  // namespace zr_remote_volume

using zr_remote_volume::kRemoteError;
using zr_remote_volume::kSyncWarning;

ZrRemoteVolume::ZrRemoteVolume(int32_t channelCount) : ZrRemoteVolume(channelCount, Options()) {}

ZrRemoteVolume::ZrRemoteVolume(int32_t channelCount, Options options)
    : ZrRemoteVolumeBase(zr_remote_volume::atLeastOne(channelCount)),
      m_log(zrGetLogger(L"datastore.remotevolume")),
      m_perfLog(zrGetLogger(L"perf.datastore.remotevolume")),
      m_options(std::move(options)),
      m_taskGroup(std::make_unique<ZrTaskGroup>(ZrThreadTaskManager::getDefault(), true)) {
  if (channelCount < 1) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"remote volume channel count " << channelCount << L" refused; 1 channel used");
  }
  setOpen(false);
  for (int32_t i = 0; i < getChannelCount(); ++i) {
    m_channels.push_back(std::make_unique<ZrVolumeRelayClient>(*this, m_options.channelHost));
    m_channelUp.push_back(false);
  }
}

ZrRemoteVolume::~ZrRemoteVolume() {
  // The group stops first, waiting for a status task that is running (it
  // reads the channels); the channels' teardown may then still queue status
  // tasks in the stopped group, which its end deletes unrun.
  m_taskGroup->stop();
  m_channels.clear();
  m_taskGroup.reset();
}

// ---- Own operations ----

void ZrRemoteVolume::connect(bool autoReconnect, bool shared) {
  m_taskGroup->start();
  ZrPodManager* pods = m_options.podManager != nullptr ? m_options.podManager : ZrPodManager::instance();
  ZrServerAddress endPoint;
  pods->getPodAddress(getPod(), endPoint, getServerAddress());
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"Connecting vid " << getVolumeId() << L" with proxy " << endPoint.getHost() << L":" << endPoint.getPort());
  setOpen(true);
  for (auto& channel : m_channels) {
    channel->setLoginHandler(m_loginHandler);
    channel->connect(endPoint, autoReconnect, shared);
  }
}

void ZrRemoteVolume::closeChannels() {
  for (auto& channel : m_channels) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"closeChannels: closing connection");
    // A connection loss reported late must not bring the channel back.
    channel->setAutoReconnect(false);
    ZrConnectionRef connection = channel->getConnection();
    channel->close(nullptr, true);
    if (connection) connection->closeWithoutRetry();
  }
}

ZrVolumeRelayClient& ZrRemoteVolume::channelFor(uint32_t sessionKey) const {
  return *m_channels[sessionKey % static_cast<uint32_t>(m_channels.size())];
}

void ZrRemoteVolume::scheduleChannelStatus(ZrVolumeRelayClient& channel, bool up) {
  m_taskGroup->addTask(std::make_unique<zr_remote_volume::ZrRVolChannelStatusTask>(*this, channel, up));
}

void ZrRemoteVolume::channelUp(ZrVolumeRelayClient& channel) {
  for (size_t i = 0; i < m_channels.size(); ++i) {
    if (m_channels[i].get() == &channel) m_channelUp[i] = true;
  }
  for (bool up : m_channelUp) {
    if (!up) return;
  }
  reportDependency(true);
}

void ZrRemoteVolume::channelDown(ZrVolumeRelayClient& channel) {
  bool wasUp = false;
  for (size_t i = 0; i < m_channels.size(); ++i) {
    if (m_channels[i].get() == &channel) {
      wasUp = m_channelUp[i];
      m_channelUp[i] = false;
    }
  }
  size_t down = 0;
  for (bool up : m_channelUp) down += up ? 0 : 1;
  // Only the first loss while all were up is reported.
  if (wasUp && down == 1) reportDependency(false);
}

void ZrRemoteVolume::reportDependency(bool up) {
  ZrServerAddress address = getServerAddress();
  ZrChannelHost* host = m_options.channelHost != nullptr ? m_options.channelHost : ZrChannelHost::get();
  ZrServerAddress redirect;
  if (host != nullptr && host->getRedirect(redirect)) address = redirect;
  if (m_options.reportDependency) {
    m_options.reportDependency(address.getHost(), address.getPort(), up);
    return;
  }
  ZrPlatformMonitorAgent::instance()->remoteVolumeStatus(address.getHost(), address.getPort(), up);
}

void ZrRemoteVolume::refuseService(const std::wstring& reason) {
  if (m_refused.exchange(true)) return;
  setOpen(false);
  ZR_LOG(m_log, ZR_LOG_INFO, L"remote volume " << getVolumeId() << L" closed: " << reason);
  // Not on the input thread that told it: closing takes every channel's
  // locks.
  m_taskGroup->addTask(std::make_unique<zr_remote_volume::ZrRVolRefuseTask>(*this));
  if (!m_taskGroup->isStarted()) m_taskGroup->start();
}

// ---- ZrVolume: records and counters ----

void ZrRemoteVolume::close() { ZrVolume::close(); }

int32_t ZrRemoteVolume::reserveDsId(const ZrAuthToken&, const uint32_t&, ZrDsId&) { return kRemoteError; }

namespace zr_remote_volume {

// Waits for a blocking listener's answer for at most the limit; false (with
// an error line) on time-out.
bool awaitAnswer(ZrLogger* log, ZrDsBlockingListener& listener, std::chrono::milliseconds limit, const wchar_t* what) {
  listener.openGate();
  if (listener.done().waitFor(limit)) return true;
  ZR_LOG_LOC(log, ZR_LOG_ERROR, L"blocking " << what << L" timed out after " << limit.count() << L" ms");
  return false;
}

}  // namespace zr_remote_volume

int32_t ZrRemoteVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"blocking getRecord!");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, kSyncWarning);
  out.reset();
  if (isRefused()) return kRemoteError;
  const int32_t status = channelFor(token.getSessionKey()).relayGet(token, path, out, m_options.blockingLimit);
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking getRecord done");
  return status;
}

void ZrRemoteVolume::getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"getRecord " << path.getPath());
  if (isRefused()) return ZrDatastoreResponseListener::postGetResponse(nullptr, kRemoteError, listener);
  channelFor(token.getSessionKey()).relayGet(token, path, listener);
}

int32_t ZrRemoteVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags,
                                     uint32_t deletionFlags) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking removeRecord!");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, kSyncWarning);
  auto listener = std::make_unique<ZrDsBlockingListener>();
  listener->setPendingVolume(this);
  removeRecord(token, path, listener.get(), flags, deletionFlags);
  if (!zr_remote_volume::awaitAnswer(m_log, *listener, m_options.blockingLimit, L"removeRecord")) return kRemoteError;
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking removeObject done");
  return listener->getStatus();
}

void ZrRemoteVolume::removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener,
                                  uint32_t flags, uint32_t deletionFlags) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"removeRecord" << path.getPath() << L" by " << token.toString());
  if (isRefused()) return ZrDatastoreResponseListener::postRemoveResponse(nullptr, kRemoteError, listener);
  ZrAuthToken adjusted(token);
  ZrWorkspaceIdRepository* workspaces =
      m_options.workspaceIds != nullptr ? m_options.workspaceIds : ZrWorkspaceIdRepository::instance();
  const ZrDsId workspaceId = workspaces->getWorkspaceId();
  if (!workspaceId.getPath().empty()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"tweaking authToken.agentHostInfo from '" << token.getAgentHostInfo() << L"' to " << workspaceId.getPath());
    adjusted.setAgentHostInfo(workspaceId.getPath());
  }
  channelFor(adjusted.getSessionKey()).relayRemove(adjusted, path, listener, flags, deletionFlags);
}

int32_t ZrRemoteVolume::saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"blocking saveRecord!");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, kSyncWarning);
  auto listener = std::make_unique<ZrDsBlockingListener>();
  listener->setPendingVolume(this);
  saveRecord(token, record, listener.get(), flags);
  if (!zr_remote_volume::awaitAnswer(m_log, *listener, m_options.blockingLimit, L"saveRecord")) return kRemoteError;
  std::unique_ptr<ZrRecord> saved = listener->takeRecord();
  const int32_t status = listener->getStatus();
  if (status == OK && saved != nullptr) record = *saved;
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking saveObject done");
  return status;
}

void ZrRemoteVolume::saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                                uint32_t flags) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"saveRecord " << record.getObjectType().getName());
  if (isRefused()) return ZrDatastoreResponseListener::postSaveResponse(nullptr, kRemoteError, listener);
  channelFor(token.getSessionKey()).relaySave(token, record, listener, flags);
}

namespace zr_remote_volume {

// The counter of a blocking counter operation: ERROR and no counter when
// the answer carried none.
int32_t takeCounter(ZrDsBlockingListener& listener, std::unique_ptr<ZrDatastoreCounter>& out) {
  out = listener.takeCounter();
  return out != nullptr ? listener.getStatus() : kRemoteError;
}

}  // namespace zr_remote_volume

int32_t ZrRemoteVolume::incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                    int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"blocking incrCounter!");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, kSyncWarning);
  auto listener = std::make_unique<ZrDsBlockingListener>();
  listener->setPendingVolume(this);
  incrCounter(token, path, initialValue, increment, listener.get());
  out.reset();
  if (!zr_remote_volume::awaitAnswer(m_log, *listener, m_options.blockingLimit, L"incrCounter")) return kRemoteError;
  const int32_t status = zr_remote_volume::takeCounter(*listener, out);
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking incrCounter done");
  return status;
}

void ZrRemoteVolume::incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                                 ZrDatastoreResponseListener* listener) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"incrCounter " << path.getPath());
  if (isRefused()) return ZrDatastoreResponseListener::postIncrResponse(nullptr, kRemoteError, listener);
  channelFor(token.getSessionKey()).relayIncrCounter(token, path, initialValue, increment, listener);
}

int32_t ZrRemoteVolume::incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                           int64_t ifEqualValue, int64_t increment,
                                           std::unique_ptr<ZrDatastoreCounter>& out) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"blocking incrCounterIfEqual!");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, kSyncWarning);
  auto listener = std::make_unique<ZrDsBlockingListener>();
  listener->setPendingVolume(this);
  incrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, listener.get());
  out.reset();
  if (!zr_remote_volume::awaitAnswer(m_log, *listener, m_options.blockingLimit, L"incrCounterIfEqual"))
    return kRemoteError;
  const int32_t status = zr_remote_volume::takeCounter(*listener, out);
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking incrCounterIfEqual done");
  return status;
}

void ZrRemoteVolume::incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue,
                                        int64_t ifEqualValue, int64_t increment,
                                        ZrDatastoreResponseListener* listener) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"incrCounterIfEqual " << path.getPath());
  if (isRefused()) return ZrDatastoreResponseListener::postIncrCounterIfEqualResponse(nullptr, kRemoteError, listener);
  channelFor(token.getSessionKey())
      .relayIncrCounterIfEqual(token, path, initialValue, ifEqualValue, increment, listener);
}

void ZrRemoteVolume::cancelRequest(ZrDatastoreResponseListener* listener) {
  if (listener == nullptr || listener->getRequestId() == 0) return;
  channelFor(listener->getSessionKey()).removeResponseHandler(static_cast<int32_t>(listener->getRequestId()));
}

int64_t ZrRemoteVolume::getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"getBucketChangeId " << bucketId);
  if (isRefused()) return kUndefinedChangeId;
  return channelFor(token.getSessionKey()).relayBucketChid(token, bucketId, m_options.bucketChidLimit);
}

void ZrRemoteVolume::getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId,
                                       ZrDatastoreResponseListener* listener) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"asynchronous getBucketChangeId " << bucketId);
  if (isRefused()) return ZrDatastoreResponseListener::postGetBucketChidResponse(listener, bucketId, 0);
  channelFor(token.getSessionKey()).relayBucketChid(token, bucketId, listener);
}

int32_t ZrRemoteVolume::getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test,
                                          const ZrDsId& path, std::unique_ptr<ZrDatastoreObject>& out) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"blocking getObjectWithTest!");
  std::unique_ptr<ZrTestOp> owned(test);
  ZrVolumeManager* manager = m_options.volumeManager != nullptr ? m_options.volumeManager : ZrVolumeManager::instance();
  auto session = std::make_unique<ZrDatastoreSession>(*manager, ZrRemoteVolTaskMgr::instance());
  session->open(token);
  auto query = std::make_unique<ZrQuery>(session.get());
  query->setPath(path);
  query->addTest(type, std::move(owned));
  auto listener = std::make_unique<ZrRVBlockingListener>(session.get());
  // execute returns once every callback of the run has been delivered; the
  // session's own waits are bounded, so is this one.
  try {
    query->execute(listener.get(), ZrQuery::kDefaultNotifyMask);
  } catch (const ZrException&) {
    // Logged where it was thrown; the query has told the listener nothing.
    listener->done().countDown();
  }
  int32_t status = kRemoteError;
  if (listener->done().waitFor(m_options.blockingLimit)) {
    out = listener->takeObject();
    status = listener->getStatus();
  } else {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"blocking getObjectWithTest timed out on " << path.getPath());
  }
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG2, L"blocking getObjectWithTest done");
  listener.reset();
  query.reset();
  session.reset();
  return status;
}

// ---- ZrVolume: queries ----

int32_t ZrRemoteVolume::getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"getQueryResultCount " << query->getName());
  if (isRefused()) return kRemoteError;
  return channelFor(token.getSessionKey()).relayResultCount(query, token, count, m_options.blockingLimit);
}

int32_t ZrRemoteVolume::executeQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeQuery " << query->getName());
  if (isRefused()) return kRemoteError;
  return channelFor(token.getSessionKey()).relayExecute(query, token, m_options.blockingLimit);
}

int32_t ZrRemoteVolume::executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeQueryAsync " << query->getName());
  if (isRefused()) return kRemoteError;
  return channelFor(token.getSessionKey()).relayExecuteAsync(query, token);
}

int32_t ZrRemoteVolume::openQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"openQuery " << query->getName());
  if (isRefused()) return kRemoteError;
  channelFor(token.getSessionKey()).relayOpen(query, token);
  return OK;
}

int32_t ZrRemoteVolume::closeQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"closeQuery " << query->getName());
  channelFor(token.getSessionKey()).relayClose(query);
  query->setId(0);
  return OK;
}

int32_t ZrRemoteVolume::stopQuery(const ZrAuthToken& token, ZrQuery* query) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"stopQuery " << query->getName());
  channelFor(token.getSessionKey()).relayStop(query);
  query->setId(0);
  return OK;
}

// A search the channel refuses answers ERROR, so that a blocking search
// does not wait for an answer that never comes.
int32_t ZrRemoteVolume::executeFileFolderSearch(ZrSearchQuery& request) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeFileFolderSearch " << request.getTargetPath().getPath());
  if (isRefused()) return kRemoteError;
  return channelFor(request.getSession()->getToken().getSessionKey()).relaySearch(request);
}

int32_t ZrRemoteVolume::executeUserSearch(ZrSearchUserQuery& request) {
  ZR_LOG(m_perfLog, ZR_LOG_DEBUG1, L"executeUserSearch");
  if (isRefused()) return kRemoteError;
  return channelFor(request.getSession()->getToken().getSessionKey()).relayUserSearch(request);
}

#include "session/zrlocalvolbootstrap.h"

#include <algorithm>
#include <utility>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "platform/zrmutex.h"
#include "record/zrrecord.h"
#include "response/zrdatastoreresponselistener.h"
#include "session/zrdatastoresession.h"
#include "session/zrremotevolumebase.h"
#include "task/zrthreadtaskmanager.h"
#include "util/zrdeadlinesignal.h"
#include "volume/zrvolumeexception.h"

// The answer to one fetch. It outlives the listener: the listener's
// destructor waits for a callback that is running and keeps later ones
// away.
struct ZrLocalVolBootstrap::Fetch {
  ZrMutex lock;
  std::unique_ptr<ZrRecord> record ZR_GUARDED_BY(lock);
  int32_t status ZR_GUARDED_BY(lock) = ZrVolume::ERROR;
  ZrDeadlineSignal answered;
};

class ZrLocalVolBootstrap::FetchListener : public ZrDatastoreResponseListener {
 public:
  explicit FetchListener(Fetch& fetch)
      : ZrDatastoreResponseListener(ZrThreadTaskManager::getDefault()), m_fetch(fetch) {}

  void getRecordComplete(std::unique_ptr<ZrRecord> record, int32_t status) override {
    {
      ZrMutexLock lock(m_fetch.lock);
      m_fetch.record = std::move(record);
      m_fetch.status = status;
    }
    m_fetch.answered.notify();
  }

 private:
  Fetch& m_fetch;
};

ZrLocalVolBootstrap::ZrLocalVolBootstrap(RemoteVolumeMaker makeRemoteVolume, ZrLoginManager* logins, Settings settings)
    : m_log(zrGetLogger(L"datastore.local_volume")),
      m_makeRemoteVolume(std::move(makeRemoteVolume)),
      m_logins(logins != nullptr ? logins : ZrLoginManager::instance()),
      m_settings(settings) {}

ZrLocalVolBootstrap::~ZrLocalVolBootstrap() = default;

ZrClock::Duration ZrLocalVolBootstrap::retryDelay(int32_t failedAttempts) {
  ZrClock::Duration delay = kFirstRetryDelay;
  for (int32_t n = 1; n < failedAttempts && delay < kMaxRetryDelay; ++n) delay *= 2;
  return std::min(delay, kMaxRetryDelay);
}

void ZrLocalVolBootstrap::bootstrapClient(ZrLocalVolume& volume) {
  const int32_t userId = m_logins->getUserId();
  if (userId <= 0) ZR_THROW(m_log, ZrVolumeException(L"client bootstrap: no logged-in user"));
  ZrAuthToken token;
  token.setUserId(userId);
  token.setDisplayName(m_logins->getDisplayName());
  token.setDomain(m_logins->getLoginDomain());
  token.setAgentName(kAgentName);
  ZrDsId quotaPath;
  ZrDsIdManager::instance()->getQuotaDsId(quotaPath, userId);

  // Made on the first attempt that can, kept for the later ones.
  std::unique_ptr<ZrRemoteVolumeBase> remote;
  std::unique_ptr<ZrDatastoreSession> session;
  const int32_t attempts = std::max(m_settings.maxAttempts, 1);
  bool stored = false;
  for (int32_t attempt = 1; attempt <= attempts && !stored; ++attempt) {
    stored = attemptOnce(volume, token, quotaPath, remote, session);
    if (stored) break;
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"client bootstrap failed (attempt " << attempt << L" of " << attempts << L")");
    if (attempt == attempts) break;
    // No lock of the volume is held here.
    ZrClock& clock = ZrClock::current();
    clock.sleepUntil(clock.now() + retryDelay(attempt));
  }
  if (session) session->close();
  session.reset();
  if (remote) remote->close();
  remote.reset();
  if (!stored) {
    ZR_THROW(m_log, ZrVolumeException(L"client bootstrap failed after " + std::to_wstring(attempts) + L" attempts"));
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"client bootstrap succeeded");
}

bool ZrLocalVolBootstrap::attemptOnce(ZrLocalVolume& volume, const ZrAuthToken& token, const ZrDsId& path,
                                      std::unique_ptr<ZrRemoteVolumeBase>& remote,
                                      std::unique_ptr<ZrDatastoreSession>& session) {
  if (!remote) {
    remote = m_makeRemoteVolume ? m_makeRemoteVolume() : nullptr;
    if (!remote) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"bootstrap failure: no remote volume to the service (no server address)");
      return false;
    }
    remote->connect(true, false);
    session = std::make_unique<ZrDatastoreSession>(remote.get(), ZrThreadTaskManager::getDefault());
    session->open(token);
  }

  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"bootstraping client record at " << path.getPath());
  Fetch fetch;
  std::unique_ptr<ZrRecord> record;
  int32_t status = ZrVolume::ERROR;
  {
    FetchListener listener(fetch);
    session->getRecordAsync(&listener, path);
    ZrClock& clock = ZrClock::current();
    if (!fetch.answered.waitUntil(clock, clock.now() + m_settings.fetchTimeout)) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"bootstrap failure: no answer for " << path.getPath() << L" in time");
      return false;  // the listener goes, which cancels the request
    }
  }
  {
    ZrMutexLock lock(fetch.lock);
    record = std::move(fetch.record);
    status = fetch.status;
  }
  if (status != ZrVolume::OK || !record) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"bootstrap failure: getObject at " << path.getPath() << L" failed with status " << status);
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"received bootstrap object at " << path.getPath());
  bool hasPath = false;
  const ZrDsId answered = ZrDatastoreObject::readDsIdIfPresent(*record, hasPath);
  if (!hasPath || answered.getPath() != path.getPath()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"bootstrap failure: the answer for " << path.getPath() << L" is a record at "
                                                     << (hasPath ? answered.getPath() : std::wstring(L"no path")));
    return false;
  }
  // The replica stores what the service gave the user, as the sync does:
  // the service's access flags on the record (a quota record is not the
  // user's to write) bind the user's own writes, not this one, so the save
  // runs with the user's identity and the super-user role. That token stays
  // on this computer. A synchronised save keeps the record's path and change
  // id; it answers OK only once its transaction has committed.
  ZrAuthToken replica = token;
  replica.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  const int32_t saved = volume.saveRecord(replica, *record, ZrLocalVolume::kSaveSynchronised);
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"bootstrap failure: save to local volume failed with status " << saved);
    return false;
  }
  return true;
}

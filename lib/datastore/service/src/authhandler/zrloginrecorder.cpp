#include "authhandler/zrloginrecorder.h"

#include <memory>
#include <utility>

#include "authhandler/zrloginrecord.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "session/zrvolumemanager.h"
#include "task/zrtask.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"

namespace {

constexpr int64_t kRecorderMillisPerSecond = 1000;
// Its thread saves records, which on a local volume merges the record into
// the stored one on this stack; that goes deeper than the pools' default
// stack allows under the sanitizers.
constexpr size_t kRecorderStackBytes = 2 * 1024 * 1024;

// Applies one reported login to the user's login record.
class ZrRecordLoginTask : public ZrTask {
 public:
  ZrRecordLoginTask(ZrLogger* log, ZrDatastoreSession& session, int32_t userId, std::wstring agentName,
                    std::wstring agentHostInfo)
      : m_log(log),
        m_session(session),
        m_userId(userId),
        m_agentName(std::move(agentName)),
        m_agentHostInfo(std::move(agentHostInfo)) {}

  void execute() override {
    ZrDsId path;
    ZrDsIdManager::instance()->getLoginRecordDsId(path, m_userId);
    std::unique_ptr<ZrDatastoreObject> stored;
    const int32_t status = m_session.getObject(stored, path);
    std::unique_ptr<ZrLoginRecord> record;
    if (status == ZrVolume::NOT_FOUND) {
      ZR_LOG(m_log, ZR_LOG_DEBUG2, L"initializing new login record at " << path.getPath());
      record = std::make_unique<ZrLoginRecord>();
      record->setDsId(path);
    } else if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"login record lookup at " << path.getPath() << L" failed with status " << status);
      return;
    } else {
      auto* typed = dynamic_cast<ZrLoginRecord*>(stored.get());
      if (typed == nullptr) {
        ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"invalid/corrupt login record at " << path.getPath());
        return;
      }
      stored.release();
      record.reset(typed);
    }
    const auto now = static_cast<uint32_t>(ZrClock::current().wallMillis() / kRecorderMillisPerSecond);
    record->addLogin(m_agentName, m_agentHostInfo, now);
    const int32_t saved = m_session.saveObject(*record);
    if (saved != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"save failed at " << path.getPath() << L" with status " << saved);
      return;
    }
    ZR_LOG(m_log, ZR_LOG_DEBUG2,
           L"succesfully recorded login at " << path.getPath() << L" from agent " << m_agentName << L" / "
                                             << m_agentHostInfo);
  }

 private:
  ZrLogger* const m_log;
  ZrDatastoreSession& m_session;
  const int32_t m_userId;
  const std::wstring m_agentName;
  const std::wstring m_agentHostInfo;
};

}  // namespace

ZrLoginRecorder* ZrLoginRecorder::instance() {
  static ZrLoginRecorder* const recorder = new ZrLoginRecorder(*ZrVolumeManager::instance());
  return recorder;
}

ZrLoginRecorder::ZrLoginRecorder(ZrVolumeManager& volumeManager)
    : ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.login_recorder")),
      m_volumeManager(volumeManager),
      m_pool(kPoolName),
      m_group(&m_pool, true),
      m_session(volumeManager, &m_pool) {}

ZrLoginRecorder::~ZrLoginRecorder() { stop(); }

void ZrLoginRecorder::start() {
  if (m_volumeManager.getServerType() != ZrVolumeManager::kProxyServerType) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"not running (non-proxy server type)");
    return;
  }
  ZrMutexLock lock(m_lock);
  if (m_running) return;
  m_pool.setNumThreads(1);
  m_pool.setStackBytes(kRecorderStackBytes);
  m_pool.start();
  m_group.start();
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(kPoolName);
  m_session.open(token);
  m_running = true;
}

void ZrLoginRecorder::stop() {
  {
    ZrMutexLock lock(m_lock);
    if (!m_running) return;
    m_running = false;
  }
  // No report reaches the group any more; the one being applied finishes.
  m_group.stop();
  m_pool.stop();
  m_session.close();
}

void ZrLoginRecorder::recordLogin(int32_t userId, const std::wstring& agentName, const std::wstring& agentHostInfo) {
  ZrMutexLock lock(m_lock);
  if (!m_running) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"recordLogin: uid " << userId << L" from agent " << agentName << L" / " << agentHostInfo);
  m_group.addTask(std::make_unique<ZrRecordLoginTask>(m_log, m_session, userId, agentName, agentHostInfo));
}

bool ZrLoginRecorder::isRunning() {
  ZrMutexLock lock(m_lock);
  return m_running;
}

void ZrLoginRecorder::flush() { m_group.waitForAllTasks(); }

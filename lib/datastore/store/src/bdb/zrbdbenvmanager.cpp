/*
 * Keeps one table from environment path to open environment, so that a second open of the same
 * path gets the existing object back. The open call itself does not write to the table: entries
 * come in through notifyEnvOpened and go out through notifyEnvClosed. One recursive mutex guards
 * both the table and the test fault hook.
 */
#include "bdb/zrbdbenvmanager.h"

#include <memory>
#include <sstream>
#include <vector>

#include "bdb/zrbdbenv.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"

ZrBdbEnvManager* ZrBdbEnvManager::instance() {
  // Created on first use and not deleted here, so this instance outlives static destruction at
  // exit.
  static ZrBdbEnvManager* const manager = new ZrBdbEnvManager();
  return manager;
}

ZrBdbEnvManager::ZrBdbEnvManager() : m_log(zrGetLogger(L"datastore.bdb.env.manager")) {}

ZrBdbEnvManager::~ZrBdbEnvManager() {
  std::vector<ZrBdbEnv*> left;
  {
    ZrRecursiveMutexLock guard(m_mutex);
    for (const auto& entry : m_envs) left.push_back(entry.second);
    // Emptied under the lock, but the environments are deleted after it is released.
    m_envs.clear();
  }
  // Each one's destructor closes it (and finds itself gone from the table).
  for (ZrBdbEnv* env : left) delete env;
}

std::wstring ZrBdbEnvManager::self() const {
  std::wostringstream os;
  os << L"*ZrBdbEnvManager (this=" << static_cast<const void*>(this) << L")";
  return os.str();
}

// The mutex is held throughout, so two threads cannot both create an environment for one path.
// Paths match as exact strings: "/a" and "/a/" are two entries. For a path already in the table,
// database and recoverFatal are ignored.
ZrBdbEnv* ZrBdbEnvManager::open(const ZrDatabase& database, const std::string& envPath, bool recoverFatal) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: envPath = " << zr::fromNarrow(envPath));
  const auto it = m_envs.find(envPath);
  if (it != m_envs.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: reopening");
    it->second->reopen();
    return it->second;
  }
  auto env = std::make_unique<ZrBdbEnv>(*this, database, envPath);
  env->open(recoverFatal);  // a failure destroys env, which holds nothing then
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".open: opened.");
  return env.release();
}

void ZrBdbEnvManager::notifyEnvOpened(ZrBdbEnv* env) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".notifyEnvOpened: pBdbEnv=" << static_cast<const void*>(env));
  m_envs[env->envPath()] = env;
}

void ZrBdbEnvManager::notifyEnvClosed(ZrBdbEnv* env, const std::string& envPath) {
  ZrRecursiveMutexLock guard(m_mutex);
  ZR_LOG(m_log, ZR_LOG_DEBUG2,
         self() << L".notifyEnvClosed: pBdbEnv=" << static_cast<const void*>(env) << L" fullPath="
                << zr::fromNarrow(envPath));
  const auto it = m_envs.find(envPath);
  // The pointer is compared too, so a late close cannot remove a newer environment registered
  // under the same path.
  if (it == m_envs.end() || it->second != env) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, self() << L".notifyEnvClosed: couldn't find fullPath in map.");
    return;
  }
  m_envs.erase(it);
}

ZrBdbEnv* ZrBdbEnvManager::find(const std::string& envPath) const {
  ZrRecursiveMutexLock guard(m_mutex);
  const auto it = m_envs.find(envPath);
  return it == m_envs.end() ? nullptr : it->second;
}

size_t ZrBdbEnvManager::size() const {
  ZrRecursiveMutexLock guard(m_mutex);
  return m_envs.size();
}

void ZrBdbEnvManager::setOpenFaultForTesting(OpenFault fault) {
  ZrRecursiveMutexLock guard(m_mutex);
  m_openFault = std::move(fault);
}

int ZrBdbEnvManager::injectedOpenFault(uint32_t flags) const {
  ZrRecursiveMutexLock guard(m_mutex);
  return m_openFault ? m_openFault(flags) : 0;
}

#pragma once
// ZrBdbEnvManager: the process-wide table of open Berkeley DB environments,
// one ZrBdbEnv per environment directory (keyed by the path text). A
// database asks it for the environment of its directory: the first asks
// build and open a new one, later ones share it and are counted
// (ZrBdbEnv::reopen), and every one gives it back with ZrBdbEnv::close.
// The table does not own the environments; each leaves it when its last
// user closes it.
//
// Thread safety: one recursive mutex serialises the manager and every
// environment operation that touches an open count or a handle; any thread
// may call.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/zrmutex.h"

class ZrBdbEnv;
class ZrDatabase;
class ZrLogger;

class ZrBdbEnvManager {
 public:
  // Asked before every DbEnv::open with the open flags: a non-zero answer is
  // taken as the open's result and the real open is skipped. Lets tests
  // bring about the failures that lead to fatal recovery.
  using OpenFault = std::function<int(uint32_t flags)>;

  // The process-wide manager, created on first use and never destroyed.
  static ZrBdbEnvManager* instance();

  // A manager of its own (tests; the process uses instance()).
  ZrBdbEnvManager();
  // Closes the environments still in the table.
  ~ZrBdbEnvManager();
  ZrBdbEnvManager(const ZrBdbEnvManager&) = delete;
  ZrBdbEnvManager& operator=(const ZrBdbEnvManager&) = delete;

  // The environment of envPath (UTF-8) for the database, counted for one
  // more user: the one in the table, else a new one opened with the
  // database's settings (recoverFatal matters only then). Throws
  // ZrBdbException when a new one cannot be opened.
  ZrBdbEnv* open(const ZrDatabase& database, const std::string& envPath, bool recoverFatal);

  // Called by an environment once it is open and once it has closed.
  void notifyEnvOpened(ZrBdbEnv* env);
  void notifyEnvClosed(ZrBdbEnv* env, const std::string& envPath);

  // The environment in the table for the path, else null.
  ZrBdbEnv* find(const std::string& envPath) const;
  size_t size() const;

  void setOpenFaultForTesting(OpenFault fault);
  // 0, or the injected result for an open with these flags.
  int injectedOpenFault(uint32_t flags) const;

  // The process-wide lock of the environments.
  ZrRecursiveMutex& mutex() const ZR_RETURN_CAPABILITY(m_mutex) { return m_mutex; }

 private:
  std::wstring self() const;

  // Recursive: taken again on the same thread by what runs under it, e.g.
  // open -> ZrBdbEnv::open -> notifyEnvOpened, and ZrBdbEnv::close ->
  // notifyEnvClosed -> ~ZrBdbEnv.
  mutable ZrRecursiveMutex m_mutex;
  ZrLogger* m_log;
  std::map<std::string, ZrBdbEnv*> m_envs ZR_GUARDED_BY(m_mutex);
  OpenFault m_openFault ZR_GUARDED_BY(m_mutex);
};

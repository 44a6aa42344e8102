#pragma once
// The set-up every new user of the service gets before it may log in:
//
//   ZrUserBootstrap          one step of it; bootstrap throws
//                            ZrDatastoreException when the step fails.
//   ZrContactBootstrap       the three share collections of the user's
//                            bucket: "Accepted Shares", "Pending Shares",
//                            "Blocked Shares".
//   ZrAclBootstrap           the access lists of the anonymous caller
//                            ("anonymous") and of everyone ("public").
//   UserQuotaBootstrap       the initial file quota, 1 GiB, set through the
//                            quota manager.
//   ZrUserBootstrapManager   the registry of the steps by name; a new user
//                            runs through them in name order ("acls",
//                            "contacts", "quota").
//
// The contact and ACL steps save through a datastore session they are given
// (not owned; the authentication handler's, which opens it with a superuser
// token). Lines go to "datastore.user_bootstrap".
//
// Thread safety: the manager's mutex serialises registration and whole
// bootstrap runs, so a step runs for one user at a time. The manager does
// not own the steps: an owner unregisters its steps before it deletes them.
// A step is called only under the manager's mutex.

#include <cstdint>
#include <map>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreSession;
class ZrLogger;
class ZrUser;

class ZrUserBootstrap {
 public:
  ZrUserBootstrap() = default;
  ZrUserBootstrap(const ZrUserBootstrap&) = delete;
  ZrUserBootstrap& operator=(const ZrUserBootstrap&) = delete;
  virtual ~ZrUserBootstrap() = default;

  // Sets up the user's part; the user's id is its bucket.
  virtual void bootstrap(const ZrUser& user) = 0;
};

class ZrContactBootstrap : public ZrUserBootstrap {
 public:
  static constexpr wchar_t kAcceptedSharesName[] = L"Accepted Shares";
  static constexpr wchar_t kPendingSharesName[] = L"Pending Shares";
  static constexpr wchar_t kBlockedSharesName[] = L"Blocked Shares";

  explicit ZrContactBootstrap(ZrDatastoreSession& session) : m_session(session) {}
  // Saves each collection; throws "contact group bootstrap failed" after
  // trying all three when any save failed.
  void bootstrap(const ZrUser& user) override;

 private:
  ZrDatastoreSession& m_session;
};

class ZrAclBootstrap : public ZrUserBootstrap {
 public:
  static constexpr wchar_t kAnonymousName[] = L"anonymous";
  static constexpr wchar_t kPublicName[] = L"public";

  explicit ZrAclBootstrap(ZrDatastoreSession& session) : m_session(session) {}
  // Saves both lists; throws "acl bootstrap failed" after trying both when
  // any save failed.
  void bootstrap(const ZrUser& user) override;

 private:
  ZrDatastoreSession& m_session;
};

class UserQuotaBootstrap : public ZrUserBootstrap {
 public:
  // The file quota of a new user in bytes (1 GiB).
  static constexpr int64_t kInitialFileQuota = int64_t{1} << 30;

  // Throws "Quota bootstrap failed" when the quota manager cannot set it.
  void bootstrap(const ZrUser& user) override;
};

class ZrUserBootstrapManager {
 public:
  // The names under which the authentication handler registers its steps.
  static constexpr wchar_t kAclsName[] = L"acls";
  static constexpr wchar_t kContactsName[] = L"contacts";
  static constexpr wchar_t kQuotaName[] = L"quota";

  // The process's manager, created on first use; never destroyed.
  static ZrUserBootstrapManager* instance();

  // A manager of its own (tests; the process uses instance()).
  ZrUserBootstrapManager();
  ZrUserBootstrapManager(const ZrUserBootstrapManager&) = delete;
  ZrUserBootstrapManager& operator=(const ZrUserBootstrapManager&) = delete;
  ~ZrUserBootstrapManager();

  // Registers the step (not owned) under the name, replacing an earlier one.
  void registerBootstrap(const std::wstring& name, ZrUserBootstrap* bootstrap) ZR_EXCLUDES(m_lock);
  // Removes the name's entry while it is this step.
  void unregisterBootstrap(const std::wstring& name, ZrUserBootstrap* bootstrap) ZR_EXCLUDES(m_lock);
  // Runs every step on the user in name order; the first exception ends the
  // run and passes to the caller.
  void bootstrapUser(const ZrUser& user) ZR_EXCLUDES(m_lock);
  size_t getBootstrapCount() ZR_EXCLUDES(m_lock);

 private:
  ZrLogger* const m_log;
  ZrMutex m_lock;  // guards m_bootstraps and serialises bootstrap runs
  std::map<std::wstring, ZrUserBootstrap*> m_bootstraps ZR_GUARDED_BY(m_lock);
};

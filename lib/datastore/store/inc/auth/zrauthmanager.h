#pragma once
// ZrAuthManager: the process-wide registry of authentication back ends
// (ZrAuthHandler), one per domain. It routes authentication, user and
// organization lookups and user creation to the handler of the domain named
// (exact, case-sensitive match). Authentication for a domain without a
// handler answers 4; the other operations raise ZrAuthException
// "invalid domain"; an exception out of a handler's lookup reaches the
// caller as a ZrAuthException with the handler's message.
//
// The manager does not own its handlers; a handler stays registered until
// another one replaces it under the same domain or it removes itself.
//
// Thread safety: any thread may call any operation. A readers/writer lock
// lets lookups run in parallel and keeps registration apart from them;
// handlers are called with the read lock held.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/zrmutex.h"

class ZrAuthHandler;
class ZrAuthToken;
struct ZrAuthenticationData;
class ZrLogger;
class ZrOrganization;
class ZrUser;

class ZrAuthManager {
 public:
  // The service's own authentication domain, where organizations are looked
  // up and the default of the configured users. A deployment value.
  static constexpr wchar_t kDefaultDomain[] = L"nimbulark.com";

  // The process-wide manager, created on first use and never destroyed
  // (threads may still look users up while the process exits).
  static ZrAuthManager* instance();

  // A manager of its own (tests; the process uses instance()).
  ZrAuthManager();
  ZrAuthManager(const ZrAuthManager&) = delete;
  ZrAuthManager& operator=(const ZrAuthManager&) = delete;
  ~ZrAuthManager();

  // Registers the handler under the domain, replacing an earlier one.
  void addHandler(const std::wstring& domain, ZrAuthHandler* handler);
  // Removes the domain's entry while it is this handler (a handler going
  // away); another handler registered since stays.
  void removeHandler(const std::wstring& domain, ZrAuthHandler* handler);

  // The result of the credentials' domain's handler (0 success, the token
  // filled in); 4 after an error line when no handler has the domain.
  int authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token);

  // The handler's lookups; true when found, the record (if any) in the out
  // argument.
  bool getUserByName(const std::wstring& domain, const std::wstring& name, std::unique_ptr<ZrUser>& user);
  bool getUserById(const std::wstring& domain, int32_t id, std::unique_ptr<ZrUser>& user);
  // In the default domain.
  bool getOrganizationById(std::unique_ptr<ZrOrganization>& organization, int32_t id);

  // The handler's createUser; logs the outcome. Handler exceptions pass.
  bool createUser(ZrUser& user, const std::wstring& domain);

 private:
  // The domain's handler or null (logged); the lock is held by the caller.
  ZrAuthHandler* findHandler(const std::wstring& domain) const ZR_REQUIRES_SHARED(m_lock);
  // findHandler, throwing ZrAuthException "invalid domain" for none.
  ZrAuthHandler* requireHandler(const std::wstring& domain) const ZR_REQUIRES_SHARED(m_lock);
  // Runs a lookup under the read lock; a ZrException becomes ZrAuthException.
  template <class Lookup>
  bool lookup(const std::wstring& domain, Lookup&& call);

  ZrLogger* const m_log;
  mutable ZrSharedMutex m_lock;
  std::map<std::wstring, ZrAuthHandler*> m_handlers ZR_GUARDED_BY(m_lock);
};

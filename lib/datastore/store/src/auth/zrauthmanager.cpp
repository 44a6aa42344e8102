/*
 * Routes authentication and user requests to the handler registered for a domain. Registration
 * takes the lock as writer; each request takes it as reader and keeps it during the handler's
 * call, so a handler cannot be unregistered while a request is inside it. For the same reason a
 * handler must not register or remove handlers from within such a call. Authentication answers an
 * unknown domain with an error code, while the other requests throw.
 */
#include "auth/zrauthmanager.h"

#include "auth/zrauthexception.h"
#include "auth/zrauthhandler.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "platform/zrmutex.h"
#include "user/zruser.h"

ZrAuthManager* ZrAuthManager::instance() {
  // Created at the first call and never deleted, so the pointer stays valid while other static
  // objects are destroyed.
  static ZrAuthManager* const manager = new ZrAuthManager();
  return manager;
}

ZrAuthManager::ZrAuthManager() : m_log(zrGetLogger(L"framework.auth_manager")) {}

ZrAuthManager::~ZrAuthManager() = default;

void ZrAuthManager::addHandler(const std::wstring& domain, ZrAuthHandler* handler) {
  ZrWriterLock guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Adding handler for domain " << domain);
  // A second registration for a domain replaces the first. The map holds plain pointers, and the
  // replaced handler is not deleted here.
  m_handlers[domain] = handler;
}

void ZrAuthManager::removeHandler(const std::wstring& domain, ZrAuthHandler* handler) {
  ZrWriterLock guard(m_lock);
  const auto it = m_handlers.find(domain);
  // If handler A was replaced by B, a late removal of A finds B in the map and leaves it there.
  if (it == m_handlers.end() || it->second != handler) return;
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Removing handler for domain " << domain);
  m_handlers.erase(it);
}

int ZrAuthManager::authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) {
  ZrReaderLock guard(m_lock);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Authenticating user " << credentials.userName << L" at domain " << credentials.domain);
  ZrAuthHandler* handler = findHandler(credentials.domain);
  if (handler == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Authentication failure - no handler registered for domain " << credentials.domain);
    return ZrAuthHandler::kAuthError;
  }
  return handler->authenticate(credentials, token);
}

ZrAuthHandler* ZrAuthManager::findHandler(const std::wstring& domain) const {
  const auto it = m_handlers.find(domain);
  if (it != m_handlers.end()) return it->second;
  ZR_LOG_LOC(
      m_log, ZR_LOG_ERROR,
      L"No handler found for domain " << domain << L" among the " << m_handlers.size() << L" registered handlers.");
  return nullptr;
}

// Reads the map without locking, so the caller must hold m_lock.
ZrAuthHandler* ZrAuthManager::requireHandler(const std::wstring& domain) const {
  ZrAuthHandler* handler = findHandler(domain);
  if (handler == nullptr) ZR_THROW(m_log, ZrAuthException(L"invalid domain"));
  return handler;
}

// A ZrException, from the handler or for an unknown domain, is logged and leaves as a
// ZrAuthException that carries just the message. Exceptions of other kinds pass through unchanged.
template <class Lookup>
bool ZrAuthManager::lookup(const std::wstring& domain, Lookup&& call) {
  ZrReaderLock guard(m_lock);
  try {
    return call(*requireHandler(domain));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"user lookup failed with exception " << e.message());
    throw ZrAuthException(e.message());
  }
}

bool ZrAuthManager::getUserByName(const std::wstring& domain, const std::wstring& name, std::unique_ptr<ZrUser>& user) {
  return lookup(domain, [&](ZrAuthHandler& handler) { return handler.getUserByName(name, user); });
}

bool ZrAuthManager::getUserById(const std::wstring& domain, int32_t id, std::unique_ptr<ZrUser>& user) {
  return lookup(domain, [&](ZrAuthHandler& handler) { return handler.getUserById(id, user); });
}

bool ZrAuthManager::getOrganizationById(std::unique_ptr<ZrOrganization>& organization, int32_t id) {
  return lookup(kDefaultDomain, [&](ZrAuthHandler& handler) { return handler.getOrganizationById(id, organization); });
}

bool ZrAuthManager::createUser(ZrUser& user, const std::wstring& domain) {
  // Does not go through lookup, so an exception from the handler reaches the caller with its own
  // type.
  ZrReaderLock guard(m_lock);
  const bool created = requireHandler(domain)->createUser(user);
  if (created) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Created user " << user);
  } else {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Could not create user " << user);
  }
  return created;
}

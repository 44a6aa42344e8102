/*
 * Keeps user accounts in memory for one authentication domain and checks logins against them.
 * start registers the handler with the authentication manager, which can then send it the domain's
 * requests. Users are stored by id, with a second map from each address to its owner's id, and one
 * reader-writer lock guards both. Lookups hand out copies, so a caller changes nothing until it
 * calls updateUser. A login goes through the name lookup, the address rules, the digest check and
 * the disabled check before the token is filled.
 */
#include "auth/zrmemoryauthhandler.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "auth/zrauthmanager.h"
#include "contact/zrcontactutil.h"
#include "crypto/zrhash.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "record/zrvalue.h"
#include "user/zruser.h"

namespace {

// The algorithm names a request carries.
constexpr wchar_t kMd5Name[] = L"MD_5";
constexpr wchar_t kSha1Name[] = L"SHA1";

// The digest algorithm of a request's name; 0 for any other name, "NONE"
// included: its digest is the same two bytes whatever the password.
int algorithmOf(const std::wstring& name) {
  if (name == kMd5Name) return ZrHash::kMd5;
  if (name == kSha1Name) return ZrHash::kSha1;
  return 0;
}

}  // namespace

// Creates the handler on first use, under a lock so that two threads cannot make two. It is never
// deleted, so the pointer stays valid until the process ends. It is not yet registered: that
// happens in start.
ZrMemoryAuthHandler* ZrMemoryAuthHandler::instance() {
  static std::recursive_mutex creationLock;
  static ZrMemoryAuthHandler* handler = nullptr;
  std::lock_guard<std::recursive_mutex> guard(creationLock);
  if (handler == nullptr) handler = new ZrMemoryAuthHandler(ZrAuthManager::kDefaultDomain, *ZrAuthManager::instance());
  return handler;
}

ZrMemoryAuthHandler::ZrMemoryAuthHandler(std::wstring domain, ZrAuthManager& authManager)
    : ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.auth_handler")),
      m_domain(std::move(domain)),
      m_authManager(authManager) {}

ZrMemoryAuthHandler::~ZrMemoryAuthHandler() = default;

void ZrMemoryAuthHandler::start() { registerWithManager(); }

void ZrMemoryAuthHandler::registerWithManager() {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Registering handler for domain " << m_domain);
  m_authManager.addHandler(m_domain, this);
}

size_t ZrMemoryAuthHandler::getUserCount() const {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  return m_users.size();
}

// The token is written only after all the checks have passed, so a failed login leaves the
// caller's token as it was. A store exception becomes kAuthError instead of reaching the caller.
int ZrMemoryAuthHandler::authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) {
  std::wstring name = credentials.userName;
  // Lowered here as well as in getUserByName, because the name is compared below with the primary
  // address; capitals would make a primary address look like a secondary one.
  toLowerInPlace(name);
  std::unique_ptr<ZrUser> user;
  try {
    if (!getUserByName(name, user)) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"Authentication failed: user " << name << L" not found");
      return kAuthUserNotFound;
    }
    const uint32_t roles = user->getRoles();
    const bool superUser = (roles & kSuperUserRole) != 0;
    const std::wstring primary = user->getEmailAddr();
    // A user without the registered role may log in by the primary address alone, even if the
    // second one is verified; a super user is exempt.
    if ((roles & kRegisteredRole) == 0 && !superUser && primary != name) {
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"Rejecting authentication from unregistered user if secondary email add is used " << name);
      return kAuthSecondaryAddressRefused;
    }
    // This rule holds for super users too. With primary a@x and second address b@x, a login as b@x
    // passes only once b@x is verified.
    if (name != primary && !user->getEmailAddrRecord(name).isVerified()) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"Rejecting authentication from unverified secondary email address: " << name);
      return kAuthSecondaryAddressRefused;
    }
    const int checked = checkHash(credentials, *user, name);
    if (checked != kAuthSuccess) return checked;
    // Checked after the digest, so only a caller who knows the password learns that the account is
    // disabled. The super-user role outweighs the disabled one.
    if ((roles & kDisabledRole) != 0 && !superUser) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"Rejecting authentication from disabled user " << name);
      return kAuthRefused;
    }
    token.clear();
    token.setDomain(m_domain);
    token.setDisplayName(user->getDisplayName());
    token.setUserId(user->getUserId());
    token.setRoles(static_cast<int32_t>(roles));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"authenticate() - user lookup failed with exception " << e.message());
    return kAuthError;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"authentication success: user " << name);
  return kAuthSuccess;
}

// The expected value is H(nonce + stored digest), where the stored digest is already hash(salt +
// password). The client proves that it can compute that digest without sending it, and the nonce
// ties the answer to this request.
int ZrMemoryAuthHandler::checkHash(const ZrAuthenticationData& credentials, const ZrUser& user,
                                   const std::wstring& name) const {
  const int algorithm = algorithmOf(credentials.hashAlgorithm);
  if (algorithm == 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"Could not compute authentication hash: algorithm '" << credentials.hashAlgorithm << L"' refused");
    return kAuthError;
  }
  const uint8_t* stored = nullptr;
  uint32_t storedLength = 0;
  user.getPasswordHash().getBinary(stored, storedLength);
  if (storedLength == 0) {
    // Without a stored digest the expected value would be H(nonce) alone,
    // which anybody can compute.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"No password hash stored for user " << name);
    return kAuthError;
  }
  // The size follows the requested algorithm: 16 bytes for MD5 and 20 for SHA-1. The lengths are
  // compared first below, so the byte comparison cannot read past the end of a shorter request
  // hash.
  std::vector<uint8_t> expected(static_cast<size_t>(ZrHash::digestSize(algorithm)));
  if (!ZrHash::instance()->digest(algorithm, credentials.nonce.data(), credentials.nonce.size(), stored, storedLength,
                                  expected.data())) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Could not compute authentication hash");
    return kAuthError;
  }
  ZR_LOG(m_log, ZR_LOG_DEBUG1,
         L"Nonce <not shown>, request hash(nonce+hash(salt+password)) <not shown>, actual hash(salt+password) <not "
         L"shown>, actual hash(nonce+hash(salt+password)) <not shown>");
  // The length is no secret; the bytes are compared in constant time.
  if (credentials.hash.size() != expected.size() ||
      CRYPTO_memcmp(credentials.hash.data(), expected.data(), expected.size()) != 0) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Incorrect login hash from user " << name);
    return kAuthIncorrectHash;
  }
  return kAuthSuccess;
}

// The address must already be in lower case and the caller must hold m_lock. The result points
// into the map, so it is good only while that lock is held; the lookups copy the user before
// releasing it.
const ZrUser* ZrMemoryAuthHandler::findByAddress(const std::wstring& address) const {
  const auto id = m_idsByAddress.find(address);
  if (id == m_idsByAddress.end()) return nullptr;
  const auto user = m_users.find(id->second);
  return user == m_users.end() ? nullptr : user->second.get();
}

// There is no index by display name, so this walks through the users, also on each createUser. The
// caller must hold m_lock.
const ZrUser* ZrMemoryAuthHandler::findByDisplayName(const std::wstring& displayName) const {
  for (const auto& [id, user] : m_users) {
    if (user->getDisplayName() == displayName) return user.get();
  }
  return nullptr;
}

// user is set only when the result is true. The name is lowered on a copy because the index holds
// the addresses as the users store them.
bool ZrMemoryAuthHandler::getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) {
  if (name.empty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getUserByName: empty user name.");
    return false;
  }
  std::wstring address = name;
  toLowerInPlace(address);
  std::shared_lock<std::shared_mutex> guard(m_lock);
  const ZrUser* found = findByAddress(address);
  if (found == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"object not found");
    return false;
  }
  user = std::make_unique<ZrUser>(*found);
  return true;
}

bool ZrMemoryAuthHandler::getUserById(int32_t id, std::unique_ptr<ZrUser>& user) {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  const auto found = m_users.find(id);
  if (found == m_users.end()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"object not found");
    return false;
  }
  user = std::make_unique<ZrUser>(*found->second);
  return true;
}

bool ZrMemoryAuthHandler::getUserByDisplayName(const std::wstring& displayName, std::unique_ptr<ZrUser>& user) {
  std::shared_lock<std::shared_mutex> guard(m_lock);
  const ZrUser* found = findByDisplayName(displayName);
  if (found == nullptr) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"object not found");
    return false;
  }
  user = std::make_unique<ZrUser>(*found);
  return true;
}

// This handler keeps no organizations, so a lookup finds none and leaves the output alone.
bool ZrMemoryAuthHandler::getOrganizationById(int32_t, std::unique_ptr<ZrOrganization>&) { return false; }

// Points each of the user's addresses, primary or not, at its id, and silently takes over an entry
// that is there already. createUser and updateUser therefore rule out a foreign owner first.
void ZrMemoryAuthHandler::indexAddresses(const ZrUser& user) {
  for (const auto& [address, record] : user.getEmailAddrs()) m_idsByAddress[address] = user.getUserId();
}

void ZrMemoryAuthHandler::unindexAddresses(const ZrUser& user) {
  for (const auto& [address, record] : user.getEmailAddrs()) {
    // An entry is removed only while it still leads to this user, so an address that now belongs
    // to somebody else keeps working.
    const auto entry = m_idsByAddress.find(address);
    if (entry != m_idsByAddress.end() && entry->second == user.getUserId()) m_idsByAddress.erase(entry);
  }
}

// An id that the user brings along is kept; otherwise the serial counter gives one. createUser
// calls this under the exclusive lock, so the check against m_users stays true until the user is
// stored.
int32_t ZrMemoryAuthHandler::newUniqueId(const ZrUser& user) {
  if (user.getUserId() != ZrUser::kUnassignedUserId) return user.getUserId();
  // The counter moves on even if the value is taken. If it stands at 5 and a user with the fixed
  // id 5 exists, this create fails and the next one gets 6.
  const int32_t value = m_nextId++;
  if (m_users.count(value) != 0) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ID " << value << L" allocated by serial counter already in use!");
    throw ZrDatastoreException(L"error assigning user or organizaiton id: counter value in use");
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"Assigning User/Org Id " << value);
  return value;
}

// Display name, addresses and id must all be unused. On success the caller's user carries its new
// id, while the handler keeps a copy of its own. Refusals are thrown inside and turned into one
// error line and false.
bool ZrMemoryAuthHandler::createUser(ZrUser& user) {
  std::wstring name;
  try {
    name = user.getEmailAddr();
    ZR_LOG(m_log, ZR_LOG_INFO, L"creating user " << name);
    // Held from the first check to the insert, so two creates cannot both find the same address
    // free. The find helpers are used here because the public lookups lock m_lock themselves, and
    // a shared_mutex must not be locked twice by one thread.
    std::unique_lock<std::shared_mutex> guard(m_lock);
    if (findByDisplayName(user.getDisplayName()) != nullptr) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"display name " << user.getDisplayName() << L" in use");
      throw ZrDatastoreException(L"verifyUnique: display name in use");
    }
    for (const auto& [address, record] : user.getEmailAddrs()) {
      if (m_idsByAddress.count(address) != 0) {
        ZR_LOG(m_log, ZR_LOG_INFO, L"username " << address << L" in use");
        throw ZrDatastoreException(L"verifyUnique: user name in use");
      }
    }
    if (user.getUserId() != ZrUser::kUnassignedUserId && m_users.count(user.getUserId()) != 0) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"user id  " << user.getUserId() << L" in use");
      throw ZrDatastoreException(L"verifyUnique: user id in use");
    }
    user.setUserId(newUniqueId(user));
    auto stored = std::make_unique<ZrUser>(user);
    indexAddresses(*stored);
    // std::move is only a cast here: the key is read from stored before the map's pointer takes
    // the user over.
    m_users[stored->getUserId()] = std::move(stored);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"createUser request for user " << name << L" failed with exception: " << e.message());
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"createUser: " << name << L" - success");
  return true;
}

// Replaces the stored user with the same id by a copy of the given one; an unknown id is refused,
// not created.
bool ZrMemoryAuthHandler::updateUser(ZrUser& user) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  const auto found = m_users.find(user.getUserId());
  if (found == m_users.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Attempt to save invalid user record " << user.getUserId());
    return false;
  }
  // All the addresses are checked before anything changes, so a refused update leaves the user and
  // the index as they were.
  for (const auto& [address, record] : user.getEmailAddrs()) {
    const auto owner = m_idsByAddress.find(address);
    if (owner != m_idsByAddress.end() && owner->second != user.getUserId()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateUser: address " << address << L" belongs to another user");
      return false;
    }
  }
  // The old copy must leave the index before it is replaced, since the assignment destroys it. If
  // the addresses change from a and b to a and c, b becomes free and c leads to this user.
  unindexAddresses(*found->second);
  found->second = std::make_unique<ZrUser>(user);
  indexAddresses(*found->second);
  return true;
}

// The argument serves only for its id. The addresses are taken from the stored copy, so an
// outdated argument leaves no entry behind, and they go before the erase destroys that copy.
bool ZrMemoryAuthHandler::deleteUser(ZrUser& user, bool /*removeObjects*/) {
  std::unique_lock<std::shared_mutex> guard(m_lock);
  const auto found = m_users.find(user.getUserId());
  if (found == m_users.end()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Attempt to delete invalid user object " << user.getUserId());
    return false;
  }
  unindexAddresses(*found->second);
  m_users.erase(found);
  return true;
}

bool ZrMemoryAuthHandler::createOrganization(ZrOrganization&) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"createOrganization: organizations are not kept by this handler");
  return false;
}

bool ZrMemoryAuthHandler::updateOrganization(ZrOrganization&) {
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateOrganization: organizations are not kept by this handler");
  return false;
}

/*
 * Answers logins for one domain and creates, changes and deletes the records of its users and
 * organizations, through a datastore session of its own that start opens and cleanup closes. A
 * login runs from authenticate through a lookup by address to checkUser, which applies the
 * account's rules around the digest comparison in checkHash, fills the token and binds the user's
 * bucket to its volume. The lookups come down to getObjectWithTest, which keeps "no such record"
 * (false) apart from a failed volume (an exception). The create, update and delete operations hold
 * m_writeLock from their first check to their last save, and answer false when a ZrException
 * reaches them.
 */
#include "authhandler/zrdatastoreauthhandler.h"

#include <openssl/crypto.h>

#include <limits>
#include <utility>
#include <vector>

#include "auth/zrauthmanager.h"
#include "authhandler/zruserbootstrap.h"
#include "authhandler/zruserobjectremovallistener.h"
#include "config/zrconfigelement.h"
#include "contact/zrcontactutil.h"
#include "crypto/zrhash.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthenticationdata.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "query/zrcompop.h"
#include "query/zremailaddrtest.h"
#include "query/zrmapop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrvalue.h"
#include "response/zrdatastorecounter.h"
#include "services/zrdatastoreallocator.h"
#include "session/zrvolumemanager.h"
#include "user/zrorganization.h"
#include "user/zruser.h"
#include "validation/zrvalidation.h"
#include "volume/zrvolume.h"

namespace {

constexpr wchar_t kAuthHandlerUserType[] = L"ZrUser";
constexpr wchar_t kAuthHandlerOrganizationType[] = L"ZrOrganization";

// The algorithm names a login request carries.
constexpr wchar_t kMd5AlgorithmName[] = L"MD_5";
constexpr wchar_t kSha1AlgorithmName[] = L"SHA1";

// The digest algorithm a login request names; 0 for any other name, "NONE"
// included: its digest is the same two bytes whatever the password.
int loginAlgorithmOf(const std::wstring& name) {
  // The match is exact, case included: "MD_5" gives kMd5, while "md_5" or "MD5" gives 0, which
  // checkHash answers with kAuthError.
  if (name == kMd5AlgorithmName) return ZrHash::kMd5;
  if (name == kSha1AlgorithmName) return ZrHash::kSha1;
  return 0;
}

// The place where getObjectWithTest searches, for users and organizations alike.
ZrDsId authHandlerRootPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getRootBucketDsId(path);
  return path;
}

// The path mounted on a volume to bind a bucket. A user's or organization's id is its bucket
// number, so id 57 yields the path of bucket 57.
ZrDsId authHandlerBucketPath(int32_t bucket) {
  ZrDsId path;
  ZrDsIdManager::instance()->getWorkingDsId(path, bucket);
  return path;
}

// The given collaborator, else the process's (created only when needed).
template <class T>
T& authHandlerPart(T* given) {
  return given != nullptr ? *given : *T::instance();
}

}  // namespace

ZrDatastoreAuthHandler* ZrDatastoreAuthHandler::instance() {
  // The static is initialised once even when several threads make the first call. The object is
  // never deleted, so the destructor below runs for separately built handlers, not for this one.
  static ZrDatastoreAuthHandler* const handler =
      new ZrDatastoreAuthHandler(ZrAuthManager::kDefaultDomain, Collaborators{}, true);
  return handler;
}

// Construction neither opens the session nor adds the handler to the authentication manager; both
// wait for start. m_session is built from m_volumeManager, and members are initialised in the
// order the class declares them, so m_volumeManager has to be declared before m_session.
ZrDatastoreAuthHandler::ZrDatastoreAuthHandler(std::wstring domain, const Collaborators& with,
                                               bool registerForConfiguration)
    : ZrConfigListener(kComponentName, registerForConfiguration),
      ZrLifecycleListener(kComponentName),
      m_log(zrGetLogger(L"datastore.auth_handler")),
      m_domain(std::move(domain)),
      m_authManager(authHandlerPart(with.authManager)),
      m_volumeManager(authHandlerPart(with.volumeManager)),
      m_loginManager(authHandlerPart(with.loginManager)),
      m_allocator(authHandlerPart(with.allocator)),
      m_bootstraps(authHandlerPart(with.bootstraps)),
      m_session(m_volumeManager, with.pool) {
  addValidator(new ZrElementSelector(kComponentName, kConfigElement, false,
                                     std::make_unique<ZrAttrValueValidator>(kComponentName)));
}

// The handler leaves the authentication manager first, then withdraws its bootstrap steps, and
// closes the session last because the contact and access list steps were built on it.
ZrDatastoreAuthHandler::~ZrDatastoreAuthHandler() {
  if (m_registered) m_authManager.removeHandler(m_domain, this);
  unregisterBootstraps();
  m_session.close();
}

// ---- Configuration and lifecycle ----

void ZrDatastoreAuthHandler::configure(ZrConfigElement* root) {
  // Without a root or without the element both settings keep their present values; a later
  // configuration that omits the element does not reset them to false.
  ZrConfigElementPtr element = root != nullptr ? root->getChild(kConfigElement, false) : nullptr;
  if (element == nullptr) return;
  const bool passThrough = element->getBoolAttribute(L"passthrough", false, false);
  const bool superUserConnections = element->getBoolAttribute(L"super_user_connections", false, false);
  if (passThrough && !kPassThroughBuild) {
    // Answering every login as the local user is for test builds only.
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"pass-through logins are not available in this build; \"passthrough\" is ignored and logins are "
               L"checked");
  }
  if (passThrough && kPassThroughBuild) {
    ZR_LOG(m_log, ZR_LOG_WARNING, L"pass-through logins: every login is answered as the user logged in here");
  }
  // The settings change after both attributes have been read, so an exception while reading either
  // leaves both as they were. They are atomics because logins read them without taking a lock.
  // Where kPassThroughBuild is false, m_passThrough ends up false whatever the configuration says.
  m_passThrough.store(passThrough && kPassThroughBuild);
  m_superUserConnections.store(superUserConnections);
}

// The order matters. The session is opened first, since the contact and access list steps work
// through it, and the handler is added to the authentication manager last, so that a login or
// creation arriving from there finds the session open and the steps in place.
void ZrDatastoreAuthHandler::start() {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(static_cast<int32_t>(kSuperUserRole));
  token.setAgentName(kAgentName);
  m_session.open(token);
  // The new steps replace the registered ones before the old ones go.
  auto contacts = std::make_unique<ZrContactBootstrap>(m_session);
  auto acls = std::make_unique<ZrAclBootstrap>(m_session);
  auto quota = std::make_unique<UserQuotaBootstrap>();
  // The bootstrap manager is handed plain pointers while this handler keeps the ownership, so a
  // step must be replaced or unregistered there before its object is destroyed.
  m_bootstraps.registerBootstrap(ZrUserBootstrapManager::kContactsName, contacts.get());
  m_bootstraps.registerBootstrap(ZrUserBootstrapManager::kAclsName, acls.get());
  m_bootstraps.registerBootstrap(ZrUserBootstrapManager::kQuotaName, quota.get());
  // On a repeated start these assignments destroy the previous steps, which is why they follow the
  // three registrations.
  m_contactBootstrap = std::move(contacts);
  m_aclBootstrap = std::move(acls);
  m_quotaBootstrap = std::move(quota);
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Registering handler for domain " << m_domain);
  m_authManager.addHandler(m_domain, this);
  // Tells the destructor that there is a handler to remove; a handler that was never started skips
  // that call.
  m_registered = true;
}

// Closes the session and nothing more: the handler and its bootstrap steps stay registered until
// the destructor takes them off.
void ZrDatastoreAuthHandler::cleanup() { m_session.close(); }

// Passes the step along with its name, so the manager can tell which registration is meant. The
// pointers are null when start never ran.
void ZrDatastoreAuthHandler::unregisterBootstraps() {
  m_bootstraps.unregisterBootstrap(ZrUserBootstrapManager::kContactsName, m_contactBootstrap.get());
  m_bootstraps.unregisterBootstrap(ZrUserBootstrapManager::kAclsName, m_aclBootstrap.get());
  m_bootstraps.unregisterBootstrap(ZrUserBootstrapManager::kQuotaName, m_quotaBootstrap.get());
}

// ---- Logins ----

int ZrDatastoreAuthHandler::authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) {
  // In this mode the credentials are not looked at. The token is cleared and gets the display name
  // and id of the user logged in here; no domain or roles are set on it.
  if (m_passThrough.load()) {
    token.clear();
    token.setDisplayName(m_loginManager.getDisplayName());
    token.setUserId(m_loginManager.getUserId());
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"Authenticating user via passthrough. Giving them token with display name: " << token.getDisplayName());
    return kAuthSuccess;
  }
  // From here on the lower-case form is used, both for the lookup and for the comparison with the
  // primary address in checkUser, so the case in which the user typed the address makes no
  // difference to either.
  std::wstring name = credentials.userName;
  toLowerInPlace(name);
  std::unique_ptr<ZrUser> user;
  try {
    // False also covers an empty name, which is therefore answered as an unknown user.
    if (!getUserByName(name, user)) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"Authentication failed: user " << name << L" not found");
      return kAuthUserNotFound;
    }
    // Called inside the try, so a ZrException thrown during the checks becomes kAuthError as well.
    return checkUser(credentials, name, *user, token);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"authenticate() - user lookup failed with exception " << e.message());
    return kAuthError;
  }
}

// Applies the rules in a fixed order: super user on a proxy server, secondary address, digest,
// disabled account. The disabled role is tested after the digest, so a caller with a wrong
// password gets kAuthIncorrectHash and does not learn that the account is disabled. The token is
// written once all of them have passed.
int ZrDatastoreAuthHandler::checkUser(const ZrAuthenticationData& credentials, const std::wstring& name,
                                      const ZrUser& user, ZrAuthToken& token) {
  const uint32_t roles = user.getRoles();
  const bool superUser = (roles & kSuperUserRole) != 0;
  // Applies to a super user on a proxy server while "super_user_connections" is off; on other
  // server types the setting plays no part.
  if (superUser && !m_superUserConnections.load() &&
      m_volumeManager.getServerType() == ZrVolumeManager::kProxyServerType) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"rejecting proxy authentication from superuser");
    return kAuthRefused;
  }
  const std::wstring primary = user.getEmailAddr();
  // A user who is neither registered nor a super user may log in with the primary address alone.
  // With primary address A and secondary address B, a login as A goes on to the digest check and a
  // login as B stops here, even if B is verified.
  if ((roles & kRegisteredRole) == 0 && !superUser && primary != name) {
    ZR_LOG(m_log, ZR_LOG_INFO,
           L"Rejecting authentication from unregistered user if secondary email add is used " << name);
    return kAuthSecondaryAddressRefused;
  }
  // Reached with a secondary address by registered users and super users. The primary address is
  // accepted without asking whether it is verified.
  if (name != primary && !user.getEmailAddrRecord(name).isVerified()) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Rejecting authentication from unverified secondary email address: " << name);
    return kAuthSecondaryAddressRefused;
  }
  const int checked = checkHash(credentials, user, name);
  if (checked != kAuthSuccess) return checked;
  // A refused login leaves the token as it was.
  if ((roles & kDisabledRole) != 0 && !superUser) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Rejecting authentication from disabled user " << name);
    return kAuthRefused;
  }
  token.clear();
  token.setDomain(m_domain);
  token.setDisplayName(user.getDisplayName());
  token.setUserId(user.getUserId());
  token.setRoles(static_cast<int32_t>(roles));
  // A bucket that cannot be bound is logged inside and does not turn the login into a failure.
  bindUserBucket(user);
  ZR_LOG(m_log, ZR_LOG_INFO, L"authentication success: user " << name);
  return kAuthSuccess;
}

// The stored value is already a digest of salt and password. The login proves knowledge of it by
// sending the digest of the nonce followed by that value, so the password itself is not part of
// the request. The algorithm named in the request applies to this outer digest; the stored bytes
// are used as they are. Swapping the two inputs below would make correct logins fail.
int ZrDatastoreAuthHandler::checkHash(const ZrAuthenticationData& credentials, const ZrUser& user,
                                      const std::wstring& name) const {
  const int algorithm = loginAlgorithmOf(credentials.hashAlgorithm);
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
  // Sized by the algorithm: 16 bytes for MD5, 20 for SHA-1. A request whose hash has another
  // length is refused before any bytes are compared, which also keeps the comparison within both
  // buffers.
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

// Ties the path of the user's bucket to the volume named in the user's record, so that requests
// for the bucket are routed there. It is done again at a successful login although bindToVolume
// did it at creation. Neither a missing volume nor a failed mount is reported to the caller.
void ZrDatastoreAuthHandler::bindUserBucket(const ZrUser& user) {
  ZrVolume* volume = m_volumeManager.getVolumeById(static_cast<int32_t>(user.getVolumeId()));
  if (volume == nullptr) return;  // logged by the volume manager
  try {
    m_volumeManager.mountVolume(authHandlerBucketPath(user.getUserId()), volume);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"bucket of user " << user.getUserId() << L" not bound to volume " << user.getVolumeId() << L": "
                                  << e.message());
  }
}

// ---- Lookups ----

bool ZrDatastoreAuthHandler::getObjectWithTest(const wchar_t* typeName, std::unique_ptr<ZrTestOp> test,
                                               std::unique_ptr<ZrDatastoreObject>& out) {
  const ZrObjectType& type = ZrObjectManager::instance().getFactory(typeName).getObjectType();
  // release gives the test away to the session; nothing here deletes it afterwards.
  const int32_t status = m_session.getObjectWithTest(type, test.release(), authHandlerRootPath(), out);
  // Three outcomes: an object gives true, NOT_FOUND gives false, and the rest throws, including a
  // status of OK that comes without an object. Callers such as verifyUnique and idInUse read false
  // as "free", so a volume failure must not look like a missing record.
  if (status == ZrVolume::OK && out != nullptr) return true;
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(m_log, ZR_LOG_DEBUG1, L"object not found");
    return false;
  }
  ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getObjectWithTest failed with status " << status);
  throw ZrDatastoreException(L"ZrDatastoreAuthHandler::getObjectWithTest volume error");
}

template <class T>
bool ZrDatastoreAuthHandler::getTyped(const wchar_t* typeName, std::unique_ptr<ZrTestOp> test,
                                      std::unique_ptr<T>& out) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (!getObjectWithTest(typeName, std::move(test), object)) return false;
  T* typed = dynamic_cast<T*>(object.get());
  // A record of another type throws instead of counting as not found, for the same reason: the
  // address or id it matched is not free. object still owns the record here and deletes it as the
  // exception leaves.
  if (typed == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"record at " << object->getDsId().getPath() << L" is not a " << typeName);
    throw ZrDatastoreException(L"ZrDatastoreAuthHandler::getObjectWithTest volume error");
  }
  // Ownership moves after the cast has succeeded; typed points at the same object, so it has to be
  // released by one owner before the other takes it.
  object.release();
  out.reset(typed);
  return true;
}

// Finds a user by any of the stored addresses, not just the primary one, which is why checkUser
// compares the two afterwards. The name is matched as given: authenticate lowers its case first,
// while verifyUnique and addressesOwnedBy pass the keys of the user's own address map.
bool ZrDatastoreAuthHandler::getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) {
  if (name.empty()) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getUserByName: empty user name.");
    return false;
  }
  // The name is a map key of the stored records, never part of a query's
  // text: the test holds it as a value.
  return getTyped(kAuthHandlerUserType, makeEmailAddrTest(name), user);
}

// The id is compared as an unsigned 32-bit value, so a negative id wraps: -1 would be looked up as
// 4294967295.
bool ZrDatastoreAuthHandler::getUserById(int32_t id, std::unique_ptr<ZrUser>& user) {
  return getTyped(kAuthHandlerUserType, std::make_unique<ZrEqualOp>("userid", ZrValue(static_cast<uint32_t>(id))),
                  user);
}

// Organizations carry their id in a field of their own, "orgid", so a search for a user id does
// not find them; idInUse therefore asks both.
bool ZrDatastoreAuthHandler::getOrganizationById(int32_t id, std::unique_ptr<ZrOrganization>& organization) {
  return getTyped(kAuthHandlerOrganizationType,
                  std::make_unique<ZrEqualOp>("orgid", ZrValue(static_cast<uint32_t>(id))), organization);
}

bool ZrDatastoreAuthHandler::getUserByDisplayName(const std::wstring& displayName, std::unique_ptr<ZrUser>& user) {
  return getTyped(kAuthHandlerUserType, std::make_unique<ZrEqualOp>("displayname", ZrValue(displayName)), user);
}

// ---- Changes ----

void ZrDatastoreAuthHandler::verifyUnique(const ZrUser& user) {
  // Returns normally when the display name, the addresses and a requested id are all free, and
  // throws at the first that is taken. The answer holds only while m_writeLock is held, so the
  // caller must take the lock before this call and keep it until the user is saved.
  std::unique_ptr<ZrUser> found;
  if (getUserByDisplayName(user.getDisplayName(), found)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"display name " << user.getDisplayName() << L" in use");
    throw ZrDatastoreException(L"verifyUnique: display name in use");
  }
  // Secondary addresses count too, since a login may name any of them and the lookup has to lead
  // to a single user.
  for (const auto& [address, record] : user.getEmailAddrs()) {
    if (getUserByName(address, found)) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"username " << address << L" in use");
      throw ZrDatastoreException(L"verifyUnique: user name in use");
    }
  }
  // An unassigned id is skipped here; getNewUniqueId draws one from the counter and checks it
  // itself.
  if (user.getUserId() != ZrUser::kUnassignedUserId && idInUse(user.getUserId())) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"user id  " << user.getUserId() << L" in use");
    throw ZrDatastoreException(L"verifyUnique: user id in use");
  }
}

// Users and organizations share one range of ids because an id is also a bucket number: user 57
// and organization 57 would share bucket 57. The second lookup is made when the first finds
// nothing.
bool ZrDatastoreAuthHandler::idInUse(int32_t id) {
  std::unique_ptr<ZrUser> user;
  std::unique_ptr<ZrOrganization> organization;
  return getUserById(id, user) || getOrganizationById(id, organization);
}

// A requested id is checked for its range alone, as verifyUnique has already looked whether it is
// in use; an unassigned one is replaced by the next value of the stored counter.
// createOrganization passes its own unassigned constant, which must equal the user's for the
// counter branch to be taken. Call with m_writeLock held.
int32_t ZrDatastoreAuthHandler::getNewUniqueId(int32_t requested) {
  // Ids are buckets: positive, and never the root bucket, where every
  // user's record lies. Its owner could read and rewrite them all.
  const int32_t rootBucket = ZrDsIdManager::instance()->getRootBucket();
  if (requested != ZrUser::kUnassignedUserId) {
    if (requested <= 0 || requested == rootBucket) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Invalid id " << requested << L" requested for a new user");
      throw ZrDatastoreException(L"error assigning user id: requested id invalid");
    }
    return requested;
  }
  ZrDsId path;
  ZrDsIdManager::instance()->getBucketCounterDsId(path);
  std::unique_ptr<ZrDatastoreCounter> counter;
  // The counter lives in the datastore and is not put back when a later step fails, so a failed
  // creation uses up its id and leaves a gap.
  const int32_t status = m_session.incrCounter(counter, path, kFirstId, 1);
  if (status != ZrVolume::OK || counter == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"getNewUniqueId - incrCounter failed with status " << status);
    throw ZrDatastoreException(L"Error assigning user/organization id: incrCounter failed");
  }
  const int64_t value = counter->getValue();
  // Tested while the value still has 64 bits. 2147483648 is one above the int32_t maximum and is
  // refused here; cast first, it would become a negative id.
  if (value <= 0 || value > std::numeric_limits<int32_t>::max() || value == rootBucket) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Invalid id " << value << L" allocated by serial counter");
    throw ZrDatastoreException(L"error assigning user or organization id: counter value invalid");
  }
  const auto id = static_cast<int32_t>(value);
  // The counter knows nothing of ids that were requested explicitly. If a user was created with id
  // 5000 on request and the counter later reaches 5000, that creation fails here; since the
  // counter has moved on, the next attempt draws another value.
  if (idInUse(id)) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"ID " << id << L" allocated by serial counter already in use!");
    throw ZrDatastoreException(L"error assigning user or organizaiton id: counter value in use");
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"Assigning User/Org Id " << id);
  return id;
}

// volumeId goes both ways: 0 asks the allocator to choose, any other value must name a volume the
// volume manager knows, and on return it holds the volume used, which the caller writes into the
// record. The creations call this before saving, so a volume that cannot be bound leaves no record
// behind.
void ZrDatastoreAuthHandler::bindToVolume(uint32_t& volumeId, int32_t id, const std::wstring& name) {
  if (volumeId != 0) {
    if (m_volumeManager.getVolumeById(static_cast<int32_t>(volumeId)) == nullptr) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Requested volume ID not found in allocator: " << volumeId);
      throw ZrDatastoreException(L"invalid user id");
    }
    ZR_LOG(m_log, ZR_LOG_INFO, L"Binding user to VID " << volumeId << L" (bypassing round-robin allocator)");
  } else {
    const int32_t allocated = m_allocator.allocateVolume();
    // 0 means "not chosen" in a record, so an allocated id has to be positive.
    if (allocated <= 0) {
      ZR_LOG(m_log, ZR_LOG_INFO,
             L"Volume server allocation failed for creation of user "
                 << name << L" (did you remember to configure remote vol id?");
      throw ZrDatastoreException(L"volume allocation failed");
    }
    volumeId = static_cast<uint32_t>(allocated);
  }
  ZrVolume* volume = m_volumeManager.getVolumeById(static_cast<int32_t>(volumeId));
  if (volume == nullptr) {
    // The allocator named a volume this process has not mounted.
    throw ZrDatastoreException(L"volume allocation failed");
  }
  m_volumeManager.mountVolume(authHandlerBucketPath(id), volume);
}

// Turns a failed status into an exception, so that the creations stop at the failing step and
// report it from their one catch block.
void ZrDatastoreAuthHandler::saveUserOrOrganization(ZrDatastoreObject& object) {
  const int32_t status = m_session.saveObject(object);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"user or org record save failed with status " << status);
    throw ZrDatastoreException(L"error saving record to root volume");
  }
}

// Works on a copy of the stored record: the object takes over the stored id, writes its fields
// onto the copy, and the copy is saved. The caller must have checked that both stand for the same
// user or organization, as the stored contents are replaced.
int32_t ZrDatastoreAuthHandler::saveOver(ZrDatastoreObject& object, ZrDatastoreObject& stored) {
  // Written over the stored record, a key the object no longer has (an
  // address, a referral) is saved as removed instead of merged back.
  object.setDsId(stored.getDsId());
  ZrRecord record(stored.getRecord());
  object.save(record);
  const int32_t status = m_session.saveRecord(record);
  // Done after a successful save so that the object then matches what was written. On failure the
  // object keeps its fields, though its id is already the stored one.
  if (status == ZrVolume::OK) object.loadOwned(std::make_unique<ZrRecord>(record));
  return status;
}

// An address that nobody has and one that is already this user's both pass. If user 57 is saved
// with addresses A and B and B is found at user 60, the answer is false and nothing has been
// written. A failed lookup throws, which updateUser catches.
bool ZrDatastoreAuthHandler::addressesOwnedBy(const ZrUser& user) {
  for (const auto& [address, record] : user.getEmailAddrs()) {
    std::unique_ptr<ZrUser> owner;
    if (getUserByName(address, owner) && owner->getUserId() != user.getUserId()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"address " << address << L" belongs to user " << owner->getUserId());
      return false;
    }
  }
  return true;
}

// Checks uniqueness, settles id and volume, saves the record as disabled, runs the bootstraps and
// saves it again as enabled. The steps build on each other: the bucket path needs the id, and the
// saved record needs both id and volume. When a step after the first save throws, the answer is
// false and the record stays stored with the disabled role. The caller's object has by then been
// changed too.
bool ZrDatastoreAuthHandler::createUser(ZrUser& user) {
  // Declared outside the try so that the catch block can name the user; it is still empty there if
  // reading the address threw.
  std::wstring name;
  try {
    name = user.getEmailAddr();
    ZR_LOG(m_log, ZR_LOG_INFO, L"creating user " << name);
    // Covers the check and the save together. Otherwise two creations with the same address could
    // both find it free and both be saved.
    ZrMutexLock lock(m_writeLock);
    verifyUnique(user);
    const int32_t id = getNewUniqueId(user.getUserId());
    user.setUserId(id);
    uint32_t volumeId = user.getVolumeId();
    bindToVolume(volumeId, id, name);
    user.setVolumeId(volumeId);
    ZrDsId records;
    ZrDsIdManager::instance()->getUserRecordsDsId(records);
    user.setDsId(records);
    // Disabled until its bootstraps are done, so it cannot log in without
    // its collections, access lists and quota.
    const bool enabled = (user.getRoles() & kDisabledRole) == 0;
    if (enabled) user.setRoles(user.getRoles() | kDisabledRole);
    saveUserOrOrganization(user);
    m_bootstraps.bootstrapUser(user);
    // A user handed in as disabled skips this second save and stays disabled; the role is removed
    // only if it was added above.
    if (enabled) {
      user.setRoles(user.getRoles() & ~kDisabledRole);
      saveUserOrOrganization(user);
    }
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"createUser request for user " << name << L" failed with exception: " << e.message());
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"createUser: " << name << L" - success");
  return true;
}

// The record to overwrite is found by user id and must already exist; this never creates a user.
// All checks run under the lock and before saveOver, so a refused update writes nothing.
bool ZrDatastoreAuthHandler::updateUser(ZrUser& user) {
  try {
    ZrMutexLock lock(m_writeLock);
    std::unique_ptr<ZrUser> stored;
    if (!getUserById(user.getUserId(), stored)) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Attempt to save invalid user record " << user.getUserId());
      return false;
    }
    // An object without an id is accepted and receives the stored one in saveOver. An object that
    // was loaded from another record but carries this user's id is refused, since saving it would
    // overwrite the wrong user.
    if (!user.getDsId().isEmpty() && user.getDsId().getPath() != stored->getDsId().getPath()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"Attempt to save user record " << user.getUserId() << L" at " << user.getDsId().getPath());
      return false;
    }
    if (!addressesOwnedBy(user)) return false;
    const int32_t status = saveOver(user, *stored);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateUser: save failed with status " << status);
      return false;
    }
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateUser failed with exception " << e.message());
    return false;
  }
}

// Stricter than updateUser about the object handed in: its path must equal the stored one, so an
// object with an empty id is refused as well.
bool ZrDatastoreAuthHandler::deleteUser(ZrUser& user, bool removeObjects) {
  try {
    ZrMutexLock lock(m_writeLock);
    std::unique_ptr<ZrUser> stored;
    if (!getUserById(user.getUserId(), stored) || stored->getDsId().getPath() != user.getDsId().getPath()) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Attempt to delete invalid user object " << user.getUserId());
      return false;
    }
    // The contents of the user's bucket go before the user's record. If an exception ends this
    // part, the record is still there and the deletion can be called again; in the opposite order
    // the objects could be left without a user to find them by. With removeObjects false they stay
    // in the bucket.
    if (removeObjects) {
      UserObjectRemovalListener listener(m_session);
      ZrQuery query(&m_session);
      query.setPath(authHandlerBucketPath(user.getUserId()));
      query.setName(L"deleteUser");
      query.execute(&listener, ZrQuery::kNotifyLive);
      // Called once the query has returned, so the removals do not run while its results are still
      // being delivered.
      listener.removeNoted();
    }
    const int32_t status = m_session.removeRecord(stored->getDsId());
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"deleteUser: save failed with status " << status);
      return false;
    }
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"deleteUser failed with exception " << e.message());
    return false;
  }
}

// Follows createUser's order of id, volume, record, but with a single save: an organization has no
// bootstraps to wait for and so no disabled phase. The id comes from the counter that also serves
// users, so the two kinds do not collide.
bool ZrDatastoreAuthHandler::createOrganization(ZrOrganization& organization) {
  const std::wstring name = organization.getName();
  try {
    ZR_LOG(m_log, ZR_LOG_INFO, L"Creating Organization " << name);
    ZrMutexLock lock(m_writeLock);
    const int32_t id = getNewUniqueId(ZrOrganization::kUnassignedOrganizationId);
    organization.setOrganizationId(id);
    uint32_t volumeId = organization.getVolumeId();
    bindToVolume(volumeId, id, name);
    organization.setVolumeId(volumeId);
    ZrDsId records;
    ZrDsIdManager::instance()->getOrganizationRecordsDsId(records);
    organization.setDsId(records);
    saveUserOrOrganization(organization);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"createOrganization request for org " << name << L" failed with exception: " << e.message());
    return false;
  }
  ZR_LOG(m_log, ZR_LOG_INFO, L"createOrganization: " << name << L" - success");
  return true;
}

// Same pattern as updateUser, without the address check, which concerns users alone.
bool ZrDatastoreAuthHandler::updateOrganization(ZrOrganization& organization) {
  try {
    ZrMutexLock lock(m_writeLock);
    std::unique_ptr<ZrOrganization> stored;
    // The lookup has to stand first: stored is set only when it succeeds, and the path comparison
    // after it dereferences stored.
    if (!getOrganizationById(organization.getOrganizationId(), stored) ||
        (!organization.getDsId().isEmpty() && organization.getDsId().getPath() != stored->getDsId().getPath())) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
                 L"Attempt to save invalid user or org record " << organization.getOrganizationId());
      return false;
    }
    const int32_t status = saveOver(organization, *stored);
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateOrganization: save failed with status " << status);
      return false;
    }
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"updateOrganization failed with exception " << e.message());
    return false;
  }
}

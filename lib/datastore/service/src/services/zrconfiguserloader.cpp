/*
 * Reads the users listed under user_database in the configuration and creates those the auth
 * manager does not know yet. configure() checks each entry and fills two parallel lists, users and
 * file quotas; registerUsers() then walks both by index, from start() or after a reconfiguration.
 * A bad entry throws while it is read, but a user that cannot be created is logged and the next
 * one is tried. Users already known are skipped, so a changed entry alters neither their account
 * nor their quota.
 */
#include "services/zrconfiguserloader.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>

#include "auth/zrauthmanager.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrlistenersingleton.h"
#include "contact/zrcontactutil.h"
#include "crypto/zrhash.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrvalue.h"
#include "user/zruser.h"
#include "util/zrclock.h"
#include "volume/zrquotamanager.h"

namespace {

constexpr int32_t kDefaultRoles = 1;
// The file quota of a user without a limit; every other negative quota is
// refused.
constexpr int64_t kNoQuotaLimit = -1;
constexpr int64_t kLoaderMillisPerSecond = 1000;

ZrLogger* loaderLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.config_user_loader");
  return log;
}

// The address as it is stored: lower case, trimmed.
std::wstring storedAddress(const std::wstring& address) {
  std::wstring text = address;
  toLowerInPlace(text);
  trimWhitespace(text);
  return text;
}

// The start of the error of a refused user entry.
std::wstring userEntry(const std::wstring& username) { return L"user_database: user \"" + username + L"\""; }

// The value of a hexadecimal digit, or -1.
int hexDigitValue(wchar_t c) {
  // For example, 'b' and 'B' both give 11, while 'g' falls through to -1.
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

// Decodes exactly size bytes: with size 2, "0aFF" gives 10 and 255. On a bad digit it returns
// false with the earlier bytes already written, so out must not be used then.
bool ZrConfigUserLoader::parseHex(const std::wstring& text, uint8_t* out, size_t size) {
  // Also keeps the index 2 * i + 1 inside the text for every byte.
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the upper half: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

void ZrConfigUserLoader::readHexAttribute(ZrConfigElement& element, const wchar_t* name, const std::wstring& text,
                                          uint8_t* out, size_t size) {
  // The message names the attribute only: its value is a secret.
  if (!parseHex(text, out, size)) {
    element.throwError(L"element: " + element.getTagName() + L", invalid " + name + L" (expected " +
                       std::to_wstring(2 * size) + L" hexadecimal digits)");
  }
}

ZrConfigUserLoader* ZrConfigUserLoader::instance() {
  static ZrListenerSingleton<ZrConfigUserLoader> loader;
  return loader.get([] { return new ZrConfigUserLoader(); });
}

ZrConfigUserLoader::ZrConfigUserLoader()
    : ZrConfigListener(kComponentName, true),
      ZrLifecycleListener(kComponentName),
      m_authManager(*ZrAuthManager::instance()),
      m_setQuota([](uint32_t userId, int64_t quota) { return ZrQuotaManager::instance()->setQuota(userId, quota); }) {}

// Takes the manager and the quota function from the caller. The manager is kept by reference and
// must outlive the loader.
ZrConfigUserLoader::ZrConfigUserLoader(ZrAuthManager& authManager, QuotaSetter setQuota)
    : ZrConfigListener(kComponentName, false),
      ZrLifecycleListener(kComponentName),
      m_authManager(authManager),
      m_setQuota(std::move(setQuota)) {}

ZrConfigUserLoader::~ZrConfigUserLoader() = default;

void ZrConfigUserLoader::configure(ZrConfigElement* root) {
  // Cleared before the element is looked up, so a configuration without user_database leaves
  // nothing to register.
  m_users.clear();
  m_fileQuotas.clear();
  ZrConfigElementPtr database = root ? root->getChild(L"user_database", false) : nullptr;
  if (!database) return;

  m_domain = database->getAttribute(L"domain", false, ZrAuthManager::kDefaultDomain);
  ZR_LOG(loaderLog(), ZR_LOG_INFO, L"Configuring auth handler for domain " << m_domain);

  std::vector<ZrConfigElementPtr> elements;
  database->getChildren(elements, L"user", false);
  // Addresses as they are stored: a second entry of one user would be
  // skipped silently at start as a user the handler knows, and so would a
  // user whose name is an earlier user's second address.
  std::set<std::wstring> addresses;
  // Entries are taken in order, and a conflict is always blamed on the later one.
  for (const ZrConfigElementPtr& element : elements) {
    int64_t quota = 0;
    std::unique_ptr<ZrUser> user = readUser(*element, quota);
    const std::wstring username = element->getAttribute(L"username", true);
    // Compared in stored form, so two names that differ only in case or outer blanks count as one.
    // A username equal to an earlier user's second address is refused here as well.
    if (addresses.count(storedAddress(username)) != 0) {
      ZR_THROW(loaderLog(), ZrConfigElementException(userEntry(username) + L" is listed twice"));
    }
    for (const auto& [address, record] : user->getEmailAddrs()) {
      // insert() reports false for an address already in the set, which at this point can still be
      // a second address taken from an earlier user.
      if (!addresses.insert(address).second) {
        ZR_THROW(loaderLog(),
                 ZrConfigElementException(userEntry(username) + L": address " + address + L" is an earlier user's"));
      }
    }
    ZR_LOG(loaderLog(), ZR_LOG_DEBUG2, L"Read user " << *user << L" from config");
    // This list and the quota list must grow together, because registerUsers() pairs them by
    // index.
    m_users.push_back(std::move(user));
    m_fileQuotas.push_back(quota);
  }
}

// Builds one user from its entry and returns the quota separately through the reference. All range
// checks come before the user object is made, so a refused entry leaves nothing behind.
std::unique_ptr<ZrUser> ZrConfigUserLoader::readUser(ZrConfigElement& element, int64_t& quota) {
  const int32_t roles = element.getIntAttribute(L"roles", false, kDefaultRoles);
  const int32_t id = element.getIntAttribute(L"id", false, ZrUser::kUnassignedUserId);
  const std::wstring username = element.getAttribute(L"username", true);
  const std::wstring email2 = element.getAttribute(L"email2", false, L"");
  // The password in clear, or instead its stored form: the salt and the
  // salted digest in hexadecimal (so a configuration file need not hold
  // the password itself).
  std::wstring password = element.getAttribute(L"password", false, L"");
  const std::wstring saltText = element.getAttribute(kPasswordSaltAttribute, false, L"");
  const std::wstring digestText = element.getAttribute(kPasswordHashAttribute, false, L"");
  // Either attribute alone selects the stored form. The missing one is then an empty text, which
  // fails the length check in readHexAttribute().
  const bool hashedForm = !saltText.empty() || !digestText.empty();
  if (hashedForm && !password.empty()) {
    element.throwError(L"element: " + element.getTagName() + L", give either password or " + kPasswordSaltAttribute +
                       L" and " + kPasswordHashAttribute + L", not both");
  }
  // Read again as a mandatory attribute, now that no stored form takes its place.
  if (!hashedForm) password = element.getAttribute(L"password", true);
  const std::wstring displayName = element.getAttribute(L"displayname", true);
  const std::wstring firstName = element.getAttribute(L"firstname", false, L"");
  const std::wstring lastName = element.getAttribute(L"lastname", false, L"");
  int32_t creationDate = element.getIntAttribute(L"creationdate", false, 0);
  const int32_t volumeId = element.getIntAttribute(L"vid", false, 0);
  quota = getInt64Attribute(element, L"fileQuota");
  if (volumeId < 0) {
    ZR_THROW(loaderLog(), ZrConfigElementException(userEntry(username) + L": vid " + std::to_wstring(volumeId) +
                                                   L" is out of range (0 to " + std::to_wstring(INT32_MAX) + L")"));
  }
  // The id is the user's bucket; the root bucket holds every user's record.
  const int32_t rootBucket = ZrDsIdManager::instance()->getRootBucket();
  // An entry without an id passes, since the unassigned value is let through first. A given id
  // must be positive and differ from the root bucket.
  if (id != ZrUser::kUnassignedUserId && (id <= 0 || id == rootBucket)) {
    ZR_THROW(loaderLog(), ZrConfigElementException(userEntry(username) + L": id " + std::to_wstring(id) +
                                                   L" is no user's bucket (1 or more, not the root bucket " +
                                                   std::to_wstring(rootBucket) + L")"));
  }
  // So -1 and 0 are accepted and -2 is refused.
  if (quota < kNoQuotaLimit) {
    ZR_THROW(loaderLog(), ZrConfigElementException(userEntry(username) + L": fileQuota " + std::to_wstring(quota) +
                                                   L" is negative (-1 is no limit)"));
  }

  // Zero stands for a missing date, which becomes the current time.
  if (creationDate == 0) {
    // Seconds since 1970, kept in 32 bits.
    creationDate = static_cast<int32_t>(ZrClock::current().wallMillis() / kLoaderMillisPerSecond);
  }

  // The system users are checked by the address as it will be stored, so
  // that another letter case or surrounding blanks cannot give their
  // address to another id; nor can a second address.
  const std::wstring address = storedAddress(username);
  const std::wstring second = storedAddress(email2);
  const auto hasAddress = [&](const wchar_t* reserved) { return address == reserved || second == reserved; };
  // The reserved address is tied to both its fixed id and the root bucket as volume; one of the
  // two being right is not enough.
  if (hasAddress(kUnresolvedShareUser) && (id != kUnresolvedShareUserId || volumeId != rootBucket)) {
    ZR_THROW(loaderLog(), ZrConfigElementException(L"invalid unresolved share user or volume id"));
  }
  if (hasAddress(kUnresolvedContactUser) && (id != kUnresolvedContactUserId || volumeId != rootBucket)) {
    ZR_THROW(loaderLog(), ZrConfigElementException(L"invalid unresolved contact user or volume id"));
  }

  auto user = std::make_unique<ZrUser>();
  user->setUserId(id);
  user->setUsername(username);

  uint8_t salt[kSaltSize];
  uint8_t digest[kDigestSize];
  if (hashedForm) {
    readHexAttribute(element, kPasswordSaltAttribute, saltText, salt, sizeof salt);
    readHexAttribute(element, kPasswordHashAttribute, digestText, digest, sizeof digest);
  } else {
    ZrHash* hash = ZrHash::instance();
    // A new salt is drawn each time the entry is read, so the same clear password gives a
    // different digest after a reconfiguration. The password itself is never set on the user.
    hash->randomFill(salt, sizeof salt);
    if (!hash->digestWithSalt(password, salt, sizeof salt, digest)) {
      ZR_THROW(loaderLog(), ZrConfigElementException(L"password digest failed"));
    }
  }
  user->setPasswordSalt(ZrValue(salt, static_cast<uint32_t>(sizeof salt)));
  user->setPasswordHash(ZrValue(digest, static_cast<uint32_t>(sizeof digest)));

  user->setDisplayName(displayName);
  user->setFirstName(firstName);
  user->setLastName(lastName);
  user->setCreationDate(static_cast<uint32_t>(creationDate));
  user->setRoles(static_cast<uint32_t>(roles));
  user->setVolumeId(static_cast<uint32_t>(volumeId));
  if (!email2.empty()) user->addEmailAddr(email2, false);
  return user;
}

// If configure() throws, no user is registered from the new configuration.
void ZrConfigUserLoader::reconfigure(ZrConfigElement* root) {
  configure(root);
  registerUsers();
}

// Relies on configure() having run before; with empty lists it registers nobody.
void ZrConfigUserLoader::start() {
  ZR_LOG(loaderLog(), ZR_LOG_DEBUG2, L"Registering with AuthManager");
  registerUsers();
}

// Returns the number of configured users, including those that were known already or could not be
// created.
size_t ZrConfigUserLoader::registerUsers() {
  for (size_t i = 0; i < m_users.size(); ++i) {
    ZrUser& user = *m_users[i];
    // Inside the loop, so that an exception for one user does not keep the later ones from being
    // registered.
    try {
      const std::wstring name = user.getUsername();
      bool known = false;
      {
        // The lookup needs somewhere to put the user it finds, but only the yes or no matters; the
        // object is freed at the end of this block.
        std::unique_ptr<ZrUser> existing;
        known = m_authManager.getUserByName(m_domain, name, existing);
      }
      if (known) continue;
      if (m_authManager.createUser(user, m_domain)) {
        // Reached only for a newly created user. The id is read after createUser(), so an id set
        // on the user during creation is the one that gets the quota.
        m_setQuota(static_cast<uint32_t>(user.getUserId()), m_fileQuotas[i]);
      } else {
        ZR_LOG_LOC(loaderLog(), ZR_LOG_ERROR, L"ZrConfigUserLoader: createUser failed");
      }
    } catch (const ZrException& e) {
      ZR_LOG_LOC(loaderLog(), ZR_LOG_ERROR, L"ZrConfigUserLoader: createUser failed with exception " << e.message());
    }
  }
  return m_users.size();
}

// Reads a mandatory attribute, so a user entry has to state its fileQuota, with -1 for no limit.
int64_t ZrConfigUserLoader::getInt64Attribute(ZrConfigElement& element, const std::wstring& name) {
  ZrRecursiveMutexLock guard(ZrConfigElement::elementLock());
  const std::wstring text = element.getAttribute(name, true);
  // Reading "100" stops at the end of the text and is accepted. Reading "10k" gives 10 but stops
  // before the k, so the end is not reached and the value is refused; an empty text fails at once.
  std::wistringstream in(text);
  int64_t value = 0;
  in >> value;
  // The whole text must be the number: trailing characters or blanks and
  // out-of-range values are invalid.
  if (in.fail() || !in.eof()) element.throwInvalidValue(name, text);
  return value;
}

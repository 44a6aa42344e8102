#pragma once
// ZrConfigUserLoader: creates user accounts from the configuration. It reads
// the users listed under "user_database" (domain, and per "user": roles, id,
// username, email2, password, displayname, firstname, lastname,
// creationdate, vid, fileQuota), turns each into a ZrUser with a fresh
// 4-byte salt from the cryptographic random source and the salted MD5
// digest of the password (or, when the element gives the password in its
// stored form instead, "password_salt" and "password_hash" in hexadecimal,
// with that salt and digest as they are), and, when the core starts (or on
// re-configuration), has the authentication manager create every user its
// handler for the domain does not know yet, then sets each new user's file
// quota. Users the handler already knows are left as they are, so an
// address (username or email2, as stored) belongs to one entry only:
// configure refuses an entry that repeats an earlier one's.
//
// The password itself is never kept, and neither it, the salt nor the digest
// reaches a log line.
//
// Thread safety: configure and reconfigure run on the configuration
// loader's thread, start on the lifecycle manager's; the loader has no lock
// of its own and relies on those calls not overlapping.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"

class ZrAuthManager;
class ZrConfigElement;
class ZrUser;

class ZrConfigUserLoader : public ZrConfigListener, public ZrValidatorFactory, public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrConfigUserLoader";

  // The service's system users. Their addresses are deployment values in the
  // service's own mail domain; each must have its fixed id and the root
  // bucket as its volume.
  static constexpr wchar_t kUnresolvedShareUser[] = L"unresolved_share@nimbulark.com";
  static constexpr int32_t kUnresolvedShareUserId = 2;
  static constexpr wchar_t kUnresolvedContactUser[] = L"unresolved_contact@nimbulark.com";
  static constexpr int32_t kUnresolvedContactUserId = 3;

  // Password salt and digest sizes in bytes (MD5).
  static constexpr size_t kSaltSize = 4;
  static constexpr size_t kDigestSize = 16;
  // The stored form of a password, in place of "password": the salt and
  // the MD5 digest of the salt followed by the password's UTF-8, each as
  // hexadecimal text (2 * kSaltSize and 2 * kDigestSize digits, either
  // case). A "user" gives either "password" or both of these.
  static constexpr wchar_t kPasswordSaltAttribute[] = L"password_salt";
  static constexpr wchar_t kPasswordHashAttribute[] = L"password_hash";

  // Sets a user's file quota: ZrQuotaManager::setQuota unless a test gives
  // another.
  using QuotaSetter = std::function<bool(uint32_t userId, int64_t quota)>;

  // The process-wide loader, created on first use (and registered for
  // configuration); never destroyed.
  static ZrConfigUserLoader* instance();

  // Not registered for configuration; works with the given authentication
  // manager and quota setter (tests).
  ZrConfigUserLoader(ZrAuthManager& authManager, QuotaSetter setQuota);
  ~ZrConfigUserLoader() override;

  // Replaces the loaded users with those of "user_database"; without that
  // element no user stays loaded. Bad attributes, a fileQuota below -1 (no
  // limit), a negative vid, a user listed twice (by the address as it is
  // stored) and misconfigured system users throw ZrConfigElementException,
  // whose message names the user and the problem ("user_database: user "x":
  // fileQuota -5 is negative (-1 is no limit)"); users read before the
  // failing one stay loaded.
  void configure(ZrConfigElement* root) override;
  // configure, then registerUsers.
  void reconfigure(ZrConfigElement* root) override;

  void initialize() override {}
  // registerUsers.
  void start() override;
  void stop() override {}
  void cleanup() override {}

  // Creates each loaded user the domain's handler does not know and sets
  // its quota. A user that fails is logged and skipped. Returns the number
  // of loaded users.
  size_t registerUsers();

  // The required attribute as a signed 64-bit decimal: the whole text must
  // be the number and in range, else the element's invalid-value error.
  static int64_t getInt64Attribute(ZrConfigElement& element, const std::wstring& name);

  // Reads exactly size bytes from 2 * size hexadecimal digits; false (out
  // partly written) for any other text.
  static bool parseHex(const std::wstring& text, uint8_t* out, size_t size);

  const std::vector<std::unique_ptr<ZrUser>>& getUsers() const { return m_users; }
  const std::vector<int64_t>& getFileQuotas() const { return m_fileQuotas; }
  const std::wstring& getDomain() const { return m_domain; }

 private:
  ZrConfigUserLoader();

  // One "user" element as a new user; its file quota in quota.
  std::unique_ptr<ZrUser> readUser(ZrConfigElement& element, int64_t& quota);
  // The hexadecimal attribute's bytes; throws ZrConfigElementException,
  // naming the attribute but not its value, when the text is not size
  // bytes of hexadecimal.
  static void readHexAttribute(ZrConfigElement& element, const wchar_t* name, const std::wstring& text, uint8_t* out,
                               size_t size);

  ZrAuthManager& m_authManager;
  QuotaSetter m_setQuota;
  std::vector<std::unique_ptr<ZrUser>> m_users;
  std::vector<int64_t> m_fileQuotas;
  std::wstring m_domain;
};

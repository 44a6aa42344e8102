#pragma once
// ZrMemoryAuthHandler: the authentication back end of the service's own user
// domain, keeping its user records in memory until the datastore's sessions
// can store them. It registers with the authentication manager under its
// domain when the core starts, so the configured users loader creates its
// users here and every login of the domain is checked here.
//
// A login proves the password without sending it: the peer sends
// H(nonce || stored "password_hash") with the algorithm the request names
// ("MD_5" or "SHA1"; "NONE" is refused). Names are lower-cased before the
// look-up, which goes through every user's e-mail addresses. Users with the
// disabled role bit are refused unless they are superusers. Neither salts,
// digests nor nonces reach a log line.
//
// User ids come from one counter starting at 10000 unless the record brings
// its own; display names, addresses and ids are unique. Organizations are
// not kept: their lookups find nothing and their creation fails.
//
// Thread safety: every operation may be called from any thread; a
// readers/writer lock guards the records. Records handed out are copies.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "auth/zrauthhandler.h"
#include "lifecycle/zrlifecyclelistener.h"

class ZrAuthManager;
class ZrLogger;

class ZrMemoryAuthHandler : public ZrAuthHandler, public ZrLifecycleListener {
 public:
  // The name it joins the lifecycle under: it stands where the service's
  // datastore authentication handler will.
  static constexpr wchar_t kComponentName[] = L"ZrDatastoreAuthHandler";
  // Role bits read from a user's "roles".
  static constexpr uint32_t kRegisteredRole = 1;
  static constexpr uint32_t kSuperUserRole = 4;
  static constexpr uint32_t kDisabledRole = 8;
  // The first id the counter hands out.
  static constexpr int32_t kFirstUserId = 10000;

  // The process's handler for the default domain, registering with the
  // process's authentication manager at start; created on first use, never
  // destroyed.
  static ZrMemoryAuthHandler* instance();

  // A handler for the domain that registers with the given manager at start
  // (tests, or call registerWith directly).
  ZrMemoryAuthHandler(std::wstring domain, ZrAuthManager& authManager);
  ~ZrMemoryAuthHandler() override;

  // Lifecycle: start registers the handler with its manager; the other
  // phases do nothing.
  void initialize() override {}
  void start() override;
  void stop() override {}
  void cleanup() override {}

  // Registers the handler with its manager under its domain.
  void registerWithManager();

  int authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) override;
  bool getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) override;
  bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) override;
  bool getOrganizationById(int32_t id, std::unique_ptr<ZrOrganization>& organization) override;
  bool getUserByDisplayName(const std::wstring& displayName, std::unique_ptr<ZrUser>& user) override;
  // Stores a copy under a new id (written back into the record) unless the
  // record brings one. False when the display name, an address or the id is
  // taken, or the record has no primary address.
  bool createUser(ZrUser& user) override;
  // Replaces the stored user with the record's id; false when there is none
  // or an address of the record belongs to another user.
  bool updateUser(ZrUser& user) override;
  // Removes the stored user with the record's id (the user owns no objects
  // here); false when there is none.
  bool deleteUser(ZrUser& user, bool removeObjects) override;
  bool createOrganization(ZrOrganization& organization) override;
  bool updateOrganization(ZrOrganization& organization) override;

  const std::wstring& getDomain() const { return m_domain; }
  size_t getUserCount() const;

 private:
  using Users = std::map<int32_t, std::unique_ptr<ZrUser>>;

  // The stored user one of whose addresses is the (lower-case) name, or
  // null; the lock is held by the caller.
  const ZrUser* findByAddress(const std::wstring& address) const;
  const ZrUser* findByDisplayName(const std::wstring& displayName) const;
  // Adds or removes the user's addresses in the index; lock held.
  void indexAddresses(const ZrUser& user);
  void unindexAddresses(const ZrUser& user);
  // The new user's id: its own, else the next free counter value; lock held.
  int32_t newUniqueId(const ZrUser& user);
  // The checked result of the digest step of authenticate.
  int checkHash(const ZrAuthenticationData& credentials, const ZrUser& user, const std::wstring& name) const;

  ZrLogger* const m_log;
  const std::wstring m_domain;
  ZrAuthManager& m_authManager;
  mutable std::shared_mutex m_lock;
  Users m_users;
  std::map<std::wstring, int32_t> m_idsByAddress;
  int32_t m_nextId = kFirstUserId;
};

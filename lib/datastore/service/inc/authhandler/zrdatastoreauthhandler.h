#pragma once
// ZrDatastoreAuthHandler: the authentication back end of the service's own
// user domain. Users (ZrUser) and organizations (ZrOrganization) are
// datastore records below the root bucket; the handler looks them up with
// record queries through a session of its own (opened with a superuser
// token, agent "datastoreAuthHandler", when it starts), checks logins
// against them, and creates, updates and deletes them. At start it registers
// the user bootstraps ("contacts", "acls", "quota") and itself with the
// authentication manager under its domain.
//
// A login proves the password without sending it: the peer sends
// H(nonce || stored "password_hash") with the algorithm the request names
// ("MD_5" or "SHA1"; "NONE", whose digest ignores its input, is refused),
// and the digests are compared in constant time. Names are lower-cased and
// looked up among every user's e-mail addresses. Results (ZrAuthHandler):
// 1 unknown user, 2 wrong digest, 3 a disabled user or a superuser through
// a proxy-type volume manager (unless "super_user_connections"), 4 a failed
// lookup or digest, 7 a secondary address of an unregistered user or an
// unverified one. The token is filled only on success, and the user's
// bucket is then bound to the user's volume. Neither salts, digests nor
// nonces reach a log line.
//
// New users and organizations take ids from one counter in the root bucket
// ("userid_ctr", from 10000) unless a user brings its own; display names,
// addresses and ids are unique. A new user is placed on the volume its
// "volid" names, or on the allocator's next volume, and stays disabled until
// its bootstraps have run; a failed bootstrap leaves it saved and disabled.
//
// Configuration, element "auth_handler": "super_user_connections" and
// "passthrough" (booleans, default false). Pass-through answers every login
// as the user logged in on this computer; it exists only in builds with
// ZR_TEST_PASSTHROUGH_AUTH. Other builds log an error when it is asked for
// and check logins as usual.
//
// Lines go to "datastore.auth_handler".
//
// Thread safety: every operation may be called from any thread. Lookups and
// logins take no lock of the handler (the session guards itself); a mutex
// serialises the changes (create, update, delete) so that the uniqueness
// checks and the save of one change are not interleaved with another. The
// settings are atomics. start, stop and cleanup belong to the lifecycle
// manager's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/zrauthhandler.h"
#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "session/zrdatastoresession.h"

class ZrAuthManager;
class ZrDatastoreAllocator;
class ZrDatastoreObject;
class ZrDsId;
class ZrLogger;
class ZrLoginManager;
class ZrObjectType;
class ZrTaskManager;
class ZrTestOp;
class ZrUserBootstrap;
class ZrUserBootstrapManager;
class ZrVolumeManager;

class ZrDatastoreAuthHandler : public ZrAuthHandler,
                               public ZrConfigListener,
                               public ZrValidatorFactory,
                               public ZrLifecycleListener {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrDatastoreAuthHandler";
  static constexpr wchar_t kAgentName[] = L"datastoreAuthHandler";
  static constexpr wchar_t kConfigElement[] = L"auth_handler";
  // Role bits read from a user's "roles".
  static constexpr uint32_t kRegisteredRole = 1;
  static constexpr uint32_t kSuperUserRole = 4;
  static constexpr uint32_t kDisabledRole = 8;
  // The counter of user and organization ids and its first value.
  static constexpr int64_t kFirstId = 10000;
  // Whether this build has the pass-through mode.
#if defined(ZR_TEST_PASSTHROUGH_AUTH) && ZR_TEST_PASSTHROUGH_AUTH
  static constexpr bool kPassThroughBuild = true;
#else
  static constexpr bool kPassThroughBuild = false;
#endif

  // What the handler works with; null members are the process's own. The
  // pool runs the callbacks of the handler's session (the default pool).
  struct Collaborators {
    ZrAuthManager* authManager = nullptr;
    ZrVolumeManager* volumeManager = nullptr;
    ZrLoginManager* loginManager = nullptr;
    ZrDatastoreAllocator* allocator = nullptr;
    ZrUserBootstrapManager* bootstraps = nullptr;
    ZrTaskManager* pool = nullptr;
  };

  // The process's handler for the default domain, registered for
  // configuration; created on first use, never destroyed.
  static ZrDatastoreAuthHandler* instance();

  // A handler for the domain over the collaborators (tests and tools),
  // registered for configuration when asked.
  ZrDatastoreAuthHandler(std::wstring domain, const Collaborators& with, bool registerForConfiguration);
  // Leaves the authentication manager and the bootstrap manager, then closes
  // the session.
  ~ZrDatastoreAuthHandler() override;

  // ---- Configuration ----
  void configure(ZrConfigElement* root) override;

  // ---- Lifecycle ----
  void initialize() override {}
  // Opens the session, registers new bootstraps and the handler.
  void start() override;
  void stop() override {}
  // Closes the session.
  void cleanup() override;

  // ---- ZrAuthHandler ----
  int authenticate(const ZrAuthenticationData& credentials, ZrAuthToken& token) override;
  // The lookups throw ZrDatastoreException when the volume fails.
  bool getUserByName(const std::wstring& name, std::unique_ptr<ZrUser>& user) override;
  bool getUserById(int32_t id, std::unique_ptr<ZrUser>& user) override;
  bool getOrganizationById(int32_t id, std::unique_ptr<ZrOrganization>& organization) override;
  bool getUserByDisplayName(const std::wstring& displayName, std::unique_ptr<ZrUser>& user) override;
  // Gives the record its id, volume and path (all written back into it).
  bool createUser(ZrUser& user) override;
  // Saves the user over the stored user with its id; the record takes the
  // stored path. False when there is none, the record names another path,
  // or one of its addresses belongs to another user.
  bool updateUser(ZrUser& user) override;
  // The record must carry the stored user's id and path. With
  // removeObjects, every record in the user's bucket goes first.
  bool deleteUser(ZrUser& user, bool removeObjects) override;
  // The id always comes from the counter.
  bool createOrganization(ZrOrganization& organization) override;
  bool updateOrganization(ZrOrganization& organization) override;

  const std::wstring& getDomain() const { return m_domain; }
  bool isPassThrough() const { return m_passThrough.load(); }
  bool allowsSuperUserConnections() const { return m_superUserConnections.load(); }

 private:
  // The first object of the type passing the test (taken over) below the
  // root bucket: OK gives true, NOT_FOUND false; any other status throws
  // ZrDatastoreException.
  bool getObjectWithTest(const wchar_t* typeName, std::unique_ptr<ZrTestOp> test,
                         std::unique_ptr<ZrDatastoreObject>& out);
  template <class T>
  bool getTyped(const wchar_t* typeName, std::unique_ptr<ZrTestOp> test, std::unique_ptr<T>& out);

  // The parts of authenticate after the lookup.
  int checkUser(const ZrAuthenticationData& credentials, const std::wstring& name, const ZrUser& user,
                ZrAuthToken& token);
  int checkHash(const ZrAuthenticationData& credentials, const ZrUser& user, const std::wstring& name) const;
  // Maps the user's bucket to the user's volume in the volume manager
  // (logged, never fails the login).
  void bindUserBucket(const ZrUser& user);

  // Throws ZrDatastoreException when the user's display name, one of its
  // addresses or its own id is taken.
  void verifyUnique(const ZrUser& user) ZR_REQUIRES(m_writeLock);
  // The requested id when it is not -1, else the counter's next value;
  // throws ZrDatastoreException for an id that is not positive or is the
  // root bucket.
  int32_t getNewUniqueId(int32_t requested) ZR_REQUIRES(m_writeLock);
  bool idInUse(int32_t id);
  // Chooses the volume (volumeId 0: the allocator's) and binds the bucket
  // of id to it; throws ZrDatastoreException or ZrVolumeException.
  void bindToVolume(uint32_t& volumeId, int32_t id, const std::wstring& name) ZR_REQUIRES(m_writeLock);
  // Saves through the session; throws "error saving record to root volume".
  void saveUserOrOrganization(ZrDatastoreObject& object) ZR_REQUIRES(m_writeLock);
  // Writes the object over the stored record of its kind (keeping the
  // stored path) and saves it; the object takes what was stored.
  int32_t saveOver(ZrDatastoreObject& object, ZrDatastoreObject& stored) ZR_REQUIRES(m_writeLock);
  // False (logged) when an address of the user belongs to a user with
  // another id.
  bool addressesOwnedBy(const ZrUser& user);
  void unregisterBootstraps();

  ZrLogger* const m_log;
  const std::wstring m_domain;
  ZrAuthManager& m_authManager;
  ZrVolumeManager& m_volumeManager;
  ZrLoginManager& m_loginManager;
  ZrDatastoreAllocator& m_allocator;
  ZrUserBootstrapManager& m_bootstraps;
  ZrDatastoreSession m_session;

  std::atomic<bool> m_passThrough{false};
  std::atomic<bool> m_superUserConnections{false};

  // Serialises creations, updates and deletions.
  ZrMutex m_writeLock;
  // Built by start on the lifecycle thread before they are registered.
  std::unique_ptr<ZrUserBootstrap> m_contactBootstrap;
  std::unique_ptr<ZrUserBootstrap> m_aclBootstrap;
  std::unique_ptr<ZrUserBootstrap> m_quotaBootstrap;
  bool m_registered = false;
};

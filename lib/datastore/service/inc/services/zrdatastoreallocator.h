#pragma once
// ZrDatastoreAllocator: where the datastore services place users. It picks
// the volume of a new user, round robin over the volumes that the volume
// manager declares eligible for new users (addVolume), or the volume mounted
// at "/" when none was declared; and it moves a user whose "file_server_path"
// this node does not serve to the next file server of the local storage
// provider, saving the user through the allocator's own datastore session.
// The session is opened with a superuser token (agent "datastoreAllocator")
// when the core starts and closed at clean-up.
//
// What it needs of the volume manager, the storage manager and the datastore
// session comes through Services, installed by those layers at start-up
// (setServices). Without services there is no root volume (allocation with
// no volume added throws ZrVolumeException "Volume not found for path '/'"),
// no file server (ensureFileServer answers false) and no session.
//
// Every line, the throw logging included, goes to "datastore.allocator".
//
// Thread safety: a recursive mutex serialises addVolume, allocateVolume and
// start; allocateVolume asks for the root volume while holding it (so the
// allocator's lock comes before the volume manager's). ensureFileServer
// takes no lock: it touches only the user handed in and the session.

#include <atomic>
#include <cstdint>
#include <vector>

#include "lifecycle/zrlifecyclelistener.h"
#include "platform/zrmutex.h"
#include "session/zrvolumemanager.h"

class ZrAuthToken;
class ZrDsId;
class ZrLogger;
class ZrUser;

class ZrDatastoreAllocator : public ZrLifecycleListener, public ZrVolumeManager::Allocator {
 public:
  static constexpr const wchar_t* kComponentName = L"ZrDatastoreAllocator";
  static constexpr const wchar_t* kAgentName = L"datastoreAllocator";

  // The later subsystems' part in placing users.
  class Services {
   public:
    virtual ~Services() = default;
    // The id of the volume mounted at "/"; throws ZrVolumeException
    // "Volume not found for path '/'" when none is.
    virtual int32_t getRootVolumeId() = 0;
    // Whether this node has a local storage provider and it serves the
    // file-server path.
    virtual bool servesFileServer(const ZrDsId& fileServerPath) = 0;
    // The local storage provider's next file server (it rotates over its
    // configured servers); empty when there is no local provider or it has
    // no file server.
    virtual ZrDsId nextFileServerPath() = 0;
    // Opens and closes the allocator's datastore session.
    virtual void openSession(const ZrAuthToken& token) = 0;
    virtual void closeSession() = 0;
    // Saves the user through the allocator's session, asynchronously, with
    // nobody told the outcome.
    virtual void saveUser(ZrUser& user) = 0;
  };

  // The process's allocator, created on first use; never destroyed.
  static ZrDatastoreAllocator* instance();

  // A separate allocator (tools and tests); the core uses instance().
  ZrDatastoreAllocator();
  ~ZrDatastoreAllocator() override;

  // Installs the services (not owned; they must outlive their use); null
  // removes them.
  void setServices(Services* services) { m_services.store(services); }

  // Declares a volume eligible for new users; the rotation starts again at
  // the first volume. Throws ZrDatastoreException for id 0 and, with the
  // message "duplicate volume entry", for an id already declared.
  void addVolume(int32_t volumeId) override;
  // Withdraws a declared volume (nothing when it is not declared); the
  // rotation starts again at the first volume.
  void removeVolume(int32_t volumeId) override;

  // The volume of a new user: the next declared volume after the last one
  // handed out (declared [a, b, c]: b, c, a, b, ...), or the root volume when
  // none is declared (throws the volume manager's ZrVolumeException when
  // nothing is mounted at "/").
  int32_t allocateVolume();

  // True when this node serves the user's file server, or after the user was
  // moved to the local provider's next file server and saved; false (logged)
  // when no file server is available, leaving the user with an empty path,
  // unsaved.
  bool ensureFileServer(ZrUser& user);

  void initialize() override {}
  // Opens the session with a superuser token, user id 0, agent
  // "datastoreAllocator".
  void start() override;
  void stop() override {}
  // Closes the session.
  void cleanup() override;

 private:
  ZrMutex m_lock;  // guards the ids, the cursor and opening the session
  std::vector<int32_t> m_volumeIds ZR_GUARDED_BY(m_lock);
  size_t m_cursor ZR_GUARDED_BY(m_lock) = 0;  // position of the id last handed out
  std::atomic<Services*> m_services{nullptr};
  ZrLogger* m_log;
};

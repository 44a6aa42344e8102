#pragma once
// ZrLocalLoginStore: the login manager's saved-login store in the client's
// local volume. It reads and writes the ZrDatastoreLoginInfo at the
// login-info DsId through a session of its own, bound to the local volume
// that serves that DsId and opened on demand with a superuser token; close
// ends the session. Each use asks the volume manager again: once another
// volume serves the DsId (a replica unmounted and a new one mounted) the
// session moves to it, and while none does nothing is read or written.
//
// installForProcess, run at start-up, gives the process's login manager the
// process's store (over the process's volume manager) and has the DsId
// manager take the logged-in user's bucket from the login manager.
//
// Thread safety: any thread may call; one mutex guards the session and is
// held across each read and write (the volume never calls back here).

#include <memory>

#include "login/zrsavedloginstore.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrDatastoreLoginInfo;
class ZrDatastoreSession;
class ZrLogger;
class ZrLoginInfo;
class ZrLoginManager;
class ZrVolume;
class ZrVolumeManager;

class ZrLocalLoginStore : public ZrSavedLoginStore {
 public:
  // The agent name of the store's session.
  static constexpr wchar_t kAgentName[] = L"loginManager";

  // See the file comment; once per process (later calls change nothing).
  static void installForProcess();

  // A store reading through the volume manager's routing (which must
  // outlive it).
  explicit ZrLocalLoginStore(ZrVolumeManager& volumes);
  ~ZrLocalLoginStore() override;

  // Opens the session on the local volume that serves the login-info DsId;
  // false when that volume is not a local one, or not open.
  bool open() override ZR_EXCLUDES(m_lock);
  bool read(ZrLoginInfo& out) override ZR_EXCLUDES(m_lock);
  void write(const ZrLoginInfo& login) override ZR_EXCLUDES(m_lock);
  void close() override ZR_EXCLUDES(m_lock);

  // The saved record itself: true with it in out, false when none is saved
  // (or the session cannot be opened). Throws ZrVolumeException "Could not
  // retrieve login object" when it cannot be read.
  bool getSavedLogin(ZrDatastoreLoginInfo& out) ZR_EXCLUDES(m_lock);

 private:
  bool openLocked() ZR_REQUIRES(m_lock);
  bool readLocked(ZrDatastoreLoginInfo& out) ZR_REQUIRES(m_lock);

  ZrLogger* const m_log;
  ZrVolumeManager& m_volumes;
  ZrMutex m_lock;
  std::unique_ptr<ZrDatastoreSession> m_session ZR_GUARDED_BY(m_lock);
  // The volume m_session is bound to; compared only, never called here.
  const ZrVolume* m_volume ZR_GUARDED_BY(m_lock) = nullptr;
};

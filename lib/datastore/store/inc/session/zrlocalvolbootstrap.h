#pragma once
// ZrLocalVolBootstrap: the client bootstrap of a new client volume. Once
// open has committed the new volume info, it fetches the logged-in user's
// quota record (the DsId manager's quota DsId of the user's bucket) from the
// service through a temporary remote volume of one channel and stores it in
// the volume as a synchronised save (the record keeps the path and change
// id it came with).
//
// Who it is: the request carries the logged-in user's token (user id,
// display name and domain of the login manager, agent "client bootstrap",
// no role); no super-user token is ever sent. The local save stores what the
// service gave the user as the sync stores it: with the user's identity and
// the super-user role, since the service's access flags on a quota record
// deny the user's own writes. That token never leaves the computer.
//
// Attempts: an attempt fails when no remote volume can be made (no server
// address yet), no answer comes within the fetch time-out on the current
// clock, the service answers with a status other than OK or with a record
// at another path, or the local save fails (a failed commit among them:
// the save reports OK only once its transaction has committed, and only
// then is success logged). A failed attempt is logged ("client bootstrap
// failed") and repeated after a delay on the current clock: 2 s, doubling up
// to 64 s. After maxAttempts failed attempts bootstrapClient throws
// ZrVolumeException "client bootstrap failed after <n> attempts", which
// fails the volume's open. Between attempts, and while it waits for the
// service, it holds no lock of the volume: only the save takes the
// volume's priority write lock and the bucket's mutex, for the save alone.
//
// Thread safety: bootstrapClient runs on the thread that opens the volume,
// without the volume's state lock; the fetch's answer arrives on a pool
// thread and is handed over through a signal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "localvolume/zrclientbootstrap.h"
#include "util/zrclock.h"

class ZrAuthToken;
class ZrDatastoreSession;
class ZrDsId;
class ZrLogger;
class ZrLoginManager;
class ZrRemoteVolumeBase;

class ZrLocalVolBootstrap : public ZrClientBootstrap {
 public:
  static constexpr wchar_t kAgentName[] = L"client bootstrap";
  // The channels of the temporary remote volume.
  static constexpr int32_t kChannelCount = 1;
  // Defaults of the settings.
  static constexpr int32_t kDefaultMaxAttempts = 12;
  static constexpr ZrClock::Duration kDefaultFetchTimeout = std::chrono::seconds(60);
  // The delay after the first failed attempt, and the longest delay.
  static constexpr ZrClock::Duration kFirstRetryDelay = std::chrono::seconds(2);
  static constexpr ZrClock::Duration kMaxRetryDelay = std::chrono::seconds(64);

  struct Settings {
    // At least 1.
    int32_t maxAttempts = kDefaultMaxAttempts;
    ZrClock::Duration fetchTimeout = kDefaultFetchTimeout;
  };

  // Makes the temporary remote volume, with its server address set and not
  // yet connected; null when none can be made now.
  using RemoteVolumeMaker = std::function<std::unique_ptr<ZrRemoteVolumeBase>()>;

  // logins: the login manager that knows the user (the process's when
  // null; not owned).
  ZrLocalVolBootstrap(RemoteVolumeMaker makeRemoteVolume, ZrLoginManager* logins, Settings settings);
  ~ZrLocalVolBootstrap() override;

  // See the file comment. Throws ZrVolumeException.
  void bootstrapClient(ZrLocalVolume& volume) override;

  // The delay after the given failed attempt (1, 2, ...).
  static ZrClock::Duration retryDelay(int32_t failedAttempts);

 private:
  struct Fetch;
  class FetchListener;

  // One attempt; true when the record is stored and committed.
  bool attemptOnce(ZrLocalVolume& volume, const ZrAuthToken& token, const ZrDsId& path,
                   std::unique_ptr<ZrRemoteVolumeBase>& remote, std::unique_ptr<ZrDatastoreSession>& session);

  ZrLogger* const m_log;
  const RemoteVolumeMaker m_makeRemoteVolume;
  ZrLoginManager* const m_logins;
  const Settings m_settings;
};

#pragma once
// ZrServiceMain: one run of nimbulark-service, from the command line to the
// exit status. It sets up the data folder (the first start's files, see
// ZrServiceDataFolder), starts the core as the datastore starts it (the
// start-up tables, the configured user loader last, the configuration with
// DataDirectory set), opens the server volume and creates the users through
// that start (a first start also gives the test user its new password when
// the volume kept the user from an earlier configuration), then listens on
// the configured address: the TLS port, and
// the plain port the connection manager opens beside it on a loopback
// address only, and, when the configuration asks for it, the HTTPS
// endpoint of the devices' wipe status reports (ZrServiceWipeStatus) on
// the TLS port's address, the update host stand-in (ZrServiceUpdateHost),
// and, when the configuration's "search_query"
// names it as the cluster (cluster_url "${SearchClusterUrl}"), the search
// cluster stand-in on 127.0.0.1 (ZrSearchCluster), whose index follows the
// volume. Before anything else it raises its open-file limit to the
// hard limit (ZrServiceFileLimit), since every peer holds a descriptor. It prints the ready
// line and waits for SIGTERM or SIGINT; then it stops listening, closes the
// connections, stops the core (which closes the volume) and returns 0.
// Every failure to start is one "nimbulark-service: ..." line on standard
// error and the status kExitStartFailed. What the service makes is its
// user's alone: the run sets the creation mask to 077 before it makes
// anything, whatever mask it was started with.
//
// The peer channel types served are those of the service side: the volume
// relay, the name resolver, the counter increment and the volume bootstrap
// channels, each made by its registered factory when a peer asks for it (a
// type whose factory is not linked is refused to the peer, not fatal).
//
// Thread safety: run is called once, on the main thread, with SIGTERM and
// SIGINT blocked in every thread (blockStopSignals, before any thread
// starts); run waits for them with sigwait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zrserviceoptions.h"

class ZrConfigElement;
class ZrSearchCluster;
class ZrServiceDataFolder;
class ZrServiceDiffSync;
class ZrServiceConflictCopyNotes;
class ZrServiceReplicaCopies;
class ZrServiceUpdateHost;
class ZrServiceWipeStatus;

class ZrServiceMain {
 public:
  static constexpr int kExitOk = 0;
  static constexpr int kExitStartFailed = 1;
  static constexpr int kExitUsage = 2;

  // The program's own configuration element and its attributes.
  static constexpr wchar_t kServiceElement[] = L"nimbulark_service";
  static constexpr wchar_t kAddressAttribute[] = L"address";
  static constexpr wchar_t kPortAttribute[] = L"port";
  static constexpr wchar_t kPlainPortAttribute[] = L"plain_port";
  static constexpr wchar_t kDefaultAddress[] = L"127.0.0.1";
  // The plain (unencrypted) port serves everything the TLS port does, so it
  // listens on a loopback address only: this one unless "plain_address"
  // names another loopback address; any other is refused at start.
  static constexpr wchar_t kPlainAddressAttribute[] = L"plain_address";
  static constexpr wchar_t kDefaultPlainAddress[] = L"127.0.0.1";
  // The port of the wipe status reports, on the TLS port's address (0: any
  // free port). Without the attribute (or with it empty) the endpoint is
  // off.
  static constexpr wchar_t kWipeStatusPortAttribute[] = L"wipe_status_port";
  // The port of the update host stand-in (ZrServiceUpdateHost), on the TLS
  // port's address (0: any free port); off without the attribute.
  static constexpr wchar_t kUpdatePortAttribute[] = L"update_port";

  // How long the shutdown waits for the connections to be torn down before
  // it stops the core anyway.
  static constexpr int kTeardownWaitMs = 10000;

  // Blocks SIGTERM and SIGINT in the calling thread, so every thread started
  // from it inherits the block and run receives them with sigwait. Call
  // first in main.
  static void blockStopSignals();

  ZrServiceMain(std::string programName, ZrServiceOptions options);
  ~ZrServiceMain();
  ZrServiceMain(const ZrServiceMain&) = delete;
  ZrServiceMain& operator=(const ZrServiceMain&) = delete;

  // The whole run; the process's exit status.
  int run();

 private:
  // Where the service listens, read from kServiceElement.
  struct ListenSettings {
    std::wstring address = kDefaultAddress;
    std::wstring plainAddress = kDefaultPlainAddress;
    uint16_t tlsPort = 0;
    uint16_t plainPort = 0;
    // None: the wipe status endpoint is off.
    std::optional<uint16_t> wipeStatusPort;
    // None: the update host is off.
    std::optional<uint16_t> updatePort;
  };

  int runService();
  // Starts the core from the configuration file; false (reported) when it
  // does not start.
  bool startCore(const std::string& dataFolder, const std::string& configFile);
  bool readListenSettings(ZrConfigElement& root, ListenSettings& out);
  bool checkTlsFiles(ZrConfigElement& root);
  // Gives the test user the password of this first start, also when the
  // volume kept the user from an earlier configuration; false (reported)
  // when it cannot.
  bool setFirstStartPassword();
  // Keeps the search cluster stand-in when the configuration's
  // "search_query" names it; drops it otherwise.
  void readSearchSettings(ZrConfigElement& root);
  // Opens the listeners; false (reported) when one cannot be opened.
  bool listen(const ListenSettings& settings);
  void waitForStopSignal();
  // Stops listening, closes the connections, stops the core; once.
  void stopCore();

  // Reports a failure to start on standard error as one line (line breaks
  // in message become spaces), and in the log once it is set up; returns
  // kExitStartFailed.
  int fail(const std::string& message);

  const std::string m_programName;
  const ZrServiceOptions m_options;
  std::string m_caFile;
  std::unique_ptr<ZrServiceDataFolder> m_dataFolder;
  // The stored form of the test user's password this run's first start
  // made; empty when the run is no first start.
  std::vector<uint8_t> m_firstStartSalt;
  std::vector<uint8_t> m_firstStartDigest;
  // The service end of differential sync and of file removal requests.
  std::unique_ptr<ZrServiceDiffSync> m_diffSync;
  // The conflict copies the volume's conflict resolution made, shared with
  // the volume's hook that saves them.
  std::shared_ptr<ZrServiceConflictCopyNotes> m_conflictCopies;
  // Fills the conflict copies (replicas) from the versions they copy.
  std::unique_ptr<ZrServiceReplicaCopies> m_replicaCopies;
  // The endpoint of the wipe status reports, when configured.
  std::unique_ptr<ZrServiceWipeStatus> m_wipeStatus;
  // The update host stand-in, when configured.
  std::unique_ptr<ZrServiceUpdateHost> m_updateHost;
  // The search cluster stand-in, when the configuration names it, and the
  // index alias it answers for.
  std::unique_ptr<ZrSearchCluster> m_searchCluster;
  std::string m_searchAlias;
  bool m_coreInitialized = false;
  bool m_coreStopped = false;
  // What the start did to the open-file limit, logged once the log is up.
  uint64_t m_fileLimitBefore = 0;
  uint64_t m_fileLimitAfter = 0;
  int m_fileLimitError = 0;
};

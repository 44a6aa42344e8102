#pragma once
// ZrUpdateManager: checks at a fixed period whether the service requires a
// newer version of the client and, when it does, has its update handler
// download, verify and start the installer (which ends this process).
//
// A check downloads the version-information file (XML) from the configured
// address (with "?userid=<id>" once the user is known), takes the product's
// entry, reads its latest required version, the installer's address and
// the information address shown with the prompt, and compares the version
// with the running one by major, minor, revision and build. Checks run on
// the manager's own one-thread pool "ZrUpdateManager", one at a time, due
// on the project clock: scheduleCheck queues the first after its delay and
// each check queues the next one period later.
//
// Downloads are made only from https addresses of the host (and port) of
// the configured address; anything else the file names is refused (the
// information address is then dropped). They go into a private folder
// (ZrPrivateDownloadFolder) under fixed names ("version-info.xml",
// "installer"), through the descriptor the file was made with; nothing is
// ever downloaded elsewhere. The installer is started from that open file
// with the argument vector (its path, "/QUIET"); once it runs the process
// ends with exit code 0.
//
// A program installed by the system's package manager is not replaced in
// place: the attribute "package_managed" of "update_manager" says so
// ("true" or "false"); without it the running program counts as
// package-managed when it lies below /usr (not /usr/local) and belongs to
// root (zrIsPackageManagedProgram). A check that finds an update for such a
// program only announces it (ZrUpdateHandler::announceUpdate) and
// downloads nothing.
//
// Configuration element "update_manager": "version_info_xml_path" (the
// address), "update_check_period" (seconds; 0 keeps 86400),
// "package_managed", and a child "product_version" whose "major", "minor"
// and "revision" replace those of the program's own version.
//
// Logs go to "libclient.UpdateManager".
//
// Thread safety: every operation may be called from any thread; the
// settings are guarded by the manager's lock, which is never held while a
// download runs, a handler is called or the log is written to. The
// downloads and the private folder belong to the pool's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "object/zrversion.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrweakhandle.h"

class ZrDatabaseManager;
class ZrDatastoreSession;
class ZrDownloadedFile;
class ZrDueTaskTimer;
class ZrLoginManager;
class ZrNewXmlElement;
class ZrPrivateDownloadFolder;
class ZrTaskGroup;
class ZrThreadTaskManager;
class ZrURLCopyListener;
class ZrUpdateHandler;
template <typename T>
class ZrXmlFileParser;

class ZrUpdateManager : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrUpdateManager";
  static constexpr wchar_t kPoolName[] = L"ZrUpdateManager";
  static constexpr uint32_t kDefaultCheckPeriodSeconds = 86400;

  static constexpr wchar_t kElementName[] = L"update_manager";
  static constexpr wchar_t kAddressAttribute[] = L"version_info_xml_path";
  static constexpr wchar_t kPeriodAttribute[] = L"update_check_period";
  static constexpr wchar_t kPackageManagedAttribute[] = L"package_managed";
  static constexpr wchar_t kProductVersionElement[] = L"product_version";

  // The fixed names of the downloads in the private folder.
  static constexpr wchar_t kVersionInfoFileName[] = L"version-info.xml";
  static constexpr wchar_t kInstallerFileName[] = L"installer";
  // Owner-only; the installer may be started.
  static constexpr unsigned kVersionInfoFileMode = 0600;
  static constexpr unsigned kInstallerFileMode = 0700;
  static constexpr wchar_t kQuietArgument[] = L"/QUIET";
  static constexpr wchar_t kLatestRequiredType[] = L"latest_required";

  // Ends the process once the installer runs (tests replace it).
  using ProcessEnder = std::function<void(int exitCode)>;

  // The process's manager over the process's login and database managers,
  // registered for configuration; never destroyed.
  static ZrUpdateManager* instance();
  // A manager of its own (tests): the logins tell the user, the databases
  // are checkpointed before an installer starts; both must outlive it.
  ZrUpdateManager(ZrLoginManager& logins, ZrDatabaseManager& databases, bool registerWithConfig);
  // Drops the checks not yet due, waits for a running one, stops the pool
  // and removes the private folder.
  ~ZrUpdateManager() override;
  ZrUpdateManager(const ZrUpdateManager&) = delete;
  ZrUpdateManager& operator=(const ZrUpdateManager&) = delete;

  // Reads "update_manager" when present and sets the parameters from it
  // (the program's own version, no product name, no session).
  void configure(ZrConfigElement* root) override ZR_EXCLUDES(m_lock);

  // The handler (not owned; it must outlive the manager's use of it).
  void setUpdateHandler(ZrUpdateHandler* handler) ZR_EXCLUDES(m_lock);
  ZrUpdateHandler* getUpdateHandler() ZR_EXCLUDES(m_lock);
  // Sets the running version, and the address, period and product name
  // when given (not empty, not 0); hands the session to the handler; the
  // manager is configured from then on.
  void setUpdateParameters(const ZrVersion& version, const std::wstring& versionInfoAddress, uint32_t periodSeconds,
                           const std::wstring& productName, ZrDatastoreSession* session) ZR_EXCLUDES(m_lock);
  // Queues the first check after the delay, once configured.
  void scheduleCheck(uint32_t delaySeconds) ZR_EXCLUDES(m_lock);

  // One check: compare, then start (or announce) the update.
  void checkMandatoryUpdate() ZR_EXCLUDES(m_lock);
  // The product's latest required version, 0.0.0.0.0 on any failure; keeps
  // the installer and information addresses it read.
  ZrVersion getLatestRequiredVersion() ZR_EXCLUDES(m_lock);
  // The installer's address the last check read (read again when none).
  std::wstring getInstallerUrl() ZR_EXCLUDES(m_lock);
  // Downloads and parses the version-information file; true when it has a
  // root element.
  bool downloadVersionInfo() ZR_EXCLUDES(m_lock);
  // Downloads the source into the private folder under the local name (a
  // fixed name), made with the mode; the file stays open in out. False for
  // an empty or refused address, no folder or a failed copy.
  bool downloadFile(const std::wstring& source, const std::wstring& localName, unsigned mode, ZrDownloadedFile& out,
                    ZrURLCopyListener* listener) ZR_EXCLUDES(m_lock);
  // The private folder's path, made on first use; empty when it cannot be
  // made (then nothing is downloaded).
  std::wstring getTempPath();
  // Checkpoints the databases, starts the installer (its path and
  // "/QUIET") and ends the process; false when it did not start.
  bool installWin32(ZrDownloadedFile& installer);
  // Starts the program held open by programFd with the arguments (the
  // first its name); true when a process started.
  bool execCmdLine(const std::vector<std::wstring>& args, int programFd);

  // Whether the address may be downloaded: https, on the configured host.
  bool isAllowedAddress(const std::wstring& address) ZR_EXCLUDES(m_lock);
  bool isConfigured() ZR_EXCLUDES(m_lock);
  bool isPackageManaged() ZR_EXCLUDES(m_lock);
  ZrVersion getCurrentVersion() ZR_EXCLUDES(m_lock);
  ZrVersion getPendingVersion() ZR_EXCLUDES(m_lock);
  std::wstring getVersionInfoAddress() ZR_EXCLUDES(m_lock);
  std::wstring getInformationAddress() ZR_EXCLUDES(m_lock);
  std::wstring getProductName() ZR_EXCLUDES(m_lock);
  uint32_t getCheckPeriod() ZR_EXCLUDES(m_lock);
  // Checks run to their end so far.
  uint64_t getCheckCount() const { return m_checks.load(); }
  ZrLoginManager& logins() { return m_logins; }

  void setProcessEnder(ProcessEnder ender) ZR_EXCLUDES(m_lock);

 private:
  // The scheduled check: queues the next one, then checks.
  void runScheduledCheck() ZR_EXCLUDES(m_lock);
  void queueCheck(uint32_t delaySeconds);
  // The product's element of the version file, or null (logged with the
  // messages of the caller's kind).
  std::shared_ptr<ZrNewXmlElement> productElement() ZR_EXCLUDES(m_lock);

  ZrLoginManager& m_logins;
  ZrDatabaseManager& m_databases;
  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_group;
  std::unique_ptr<ZrDueTaskTimer> m_timer;
  ZrWeakAnchor m_anchor;
  std::atomic<uint64_t> m_checks{0};

  // The parsed version file and its private folder: the pool's thread's.
  std::unique_ptr<ZrXmlFileParser<ZrNewXmlElement>> m_versionInfo;
  std::unique_ptr<ZrPrivateDownloadFolder> m_folder;

  ZrMutex m_lock;
  ZrUpdateHandler* m_handler ZR_GUARDED_BY(m_lock) = nullptr;
  uint32_t m_checkPeriod ZR_GUARDED_BY(m_lock) = kDefaultCheckPeriodSeconds;
  std::wstring m_installerAddress ZR_GUARDED_BY(m_lock);
  std::wstring m_versionInfoAddress ZR_GUARDED_BY(m_lock);
  std::wstring m_productName ZR_GUARDED_BY(m_lock);
  std::wstring m_informationAddress ZR_GUARDED_BY(m_lock);
  ZrVersion m_currentVersion ZR_GUARDED_BY(m_lock);
  ZrVersion m_pendingVersion ZR_GUARDED_BY(m_lock);
  bool m_configured ZR_GUARDED_BY(m_lock) = false;
  // Set by configuration; unset: the running program's place decides.
  std::optional<bool> m_packageManaged ZR_GUARDED_BY(m_lock);
  ProcessEnder m_processEnder ZR_GUARDED_BY(m_lock);
};

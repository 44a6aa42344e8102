#include "zrheadlessclient.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "api/zrauthinfo.h"
#include "api/zrclient.h"
#include "api/zrconnectionlistener.h"
#include "api/zrfactory.h"
#include "api/zrfssyncmodule.h"
#include "api/zrmanualauthhandler.h"
#include "api/zrsession.h"
#include "api/zrsessionlistener.h"
#include "api/zrstatusevent.h"
#include "api/zrstatuslistener.h"
#include "api/zrthreadnotificationpolicy.h"
#include "disk/zrfsdiskmanager.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "folder/zrlocalpathvalidator.h"
#include "log/zrlog.h"
#include "rootfolder/zrrootfolder.h"
#include "session/zrdatastoresession.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "workspace/zrworkspace.h"
#include "workspace/zrworkspaceidrepository.h"
#include "zrheadlessdatafolder.h"
#include "zrheadlessmain.h"

namespace {

ZrLogger* headlessClientLog() {
  static ZrLogger* const logger = zrGetLogger(L"headless.client");
  return logger;
}

// How often a start-up wait takes the client's results again.
constexpr auto kStartLookAgain = std::chrono::milliseconds(50);
constexpr wchar_t kHeadlessOsName[] = L"Linux";
// The connection statuses the host tells apart.
constexpr int kStatusConnected = 0;
constexpr int kStatusAuthenticationRequired = 2;
constexpr int kStatusServiceUnreachable = 100;
constexpr int kStatusAuthenticationFailed = 102;
constexpr int kStatusNoNetwork = 107;
constexpr int kStatusConnectionLost = 108;

// The volume ids this client gives the folders' disks start so.
constexpr wchar_t kDiskIdPrefix[] = L"HEADLESS-";

// A stable id of a folder's disk: its path's FNV-1a hash in hexadecimal.
std::wstring diskIdOf(const std::string& path) {
  uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : path) hash = (hash ^ c) * 1099511628211ULL;
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out = kDiskIdPrefix;
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(hash >> shift) & 0xF]);
  return out;
}

constexpr char kDisconnectedText[] = "disconnected";

// Whether SIGTERM or SIGINT waits to be taken: every thread blocks them, so
// one sent during the start stays pending until the main thread waits for
// it.
bool stopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void printHeadlessStatusLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// What the client tells the host, all on the main thread (the manual
// policy's results are taken there by poll).
class ZrHeadlessClient::Journal : public ZR::ZrConnectionListener,
                                  public ZR::ZrSessionListener,
                                  public ZR::ZrStatusListener {
 public:
  void connectionStatusChanged(int status) override {
    m_lastStatus = status;
    if (status == kStatusAuthenticationRequired) ++m_asked;
    if (status == kStatusAuthenticationFailed) m_refused = true;
    if (status != kStatusConnected && status != kStatusAuthenticationRequired) {
      ZR_LOG(headlessClientLog(), ZR_LOG_WARNING, L"connection status " << status);
    }
  }
  void sessionCreated(ZR::ZrSession* session) override { m_session = session; }
  void sessionEnded(int reason) override {
    ZR_LOG(headlessClientLog(), ZR_LOG_INFO, L"session ended: " << reason);
    m_session = nullptr;
  }
  void statusChanged(ZR::ZrStatusEvent* event) override {
    std::string text;
    if (!event->isConnected()) {
      text = kDisconnectedText;
    } else if (event->isSyncingMetadata()) {
      text = "connected, syncing metadata";
    } else {
      text = "connected";
    }
    text += ", uploads " + std::to_string(event->getUploadCount()) + ", downloads " +
            std::to_string(event->getDownloadCount());
    m_statusText = text;
  }

  int lastStatus() const { return m_lastStatus; }
  bool connectionFailed() const {
    return m_lastStatus >= 0 && m_lastStatus != kStatusConnected && m_lastStatus != kStatusAuthenticationRequired;
  }
  int asked() const { return m_asked; }
  // Whether the service has refused the credentials given.
  bool refused() const { return m_refused; }
  ZR::ZrSession* session() const { return m_session; }
  const std::string& statusText() const { return m_statusText; }

 private:
  int m_lastStatus = -1;
  int m_asked = 0;
  bool m_refused = false;
  ZR::ZrSession* m_session = nullptr;
  std::string m_statusText;
};

struct ZrHeadlessClient::Parts {
  std::unique_ptr<ZR::ZrThreadNotificationPolicy> policy;
  std::unique_ptr<ZR::ZrManualAuthHandler> auth;
  std::unique_ptr<ZR::ZrAuthInfo> credentials;
  Journal journal;
  int answered = 0;
  bool refusalLogged = false;
  std::unique_ptr<ZR::ZrFsSyncModule> module;
  std::unique_ptr<ZR::ZrClient> client;
  std::string printedStatus;
  std::chrono::steady_clock::time_point lastLine{};
  std::chrono::steady_clock::time_point startedAt{};
};

ZrHeadlessClient::ZrHeadlessClient(const ZrHeadlessOptions& options, ZrHeadlessDataFolder& dataFolder)
    : m_options(options), m_dataFolder(dataFolder), m_parts(std::make_unique<Parts>()) {}

ZrHeadlessClient::~ZrHeadlessClient() { stop(); }

bool ZrHeadlessClient::waitForStart(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    poll();
    if (done()) return true;
    // A stop asked for while the start waits (for a root that may never
    // come) ends the start now rather than at its limit.
    if (stopSignalPending()) {
      m_stopAsked = true;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStartLookAgain);
  }
}

void ZrHeadlessClient::poll() {
  if (!m_parts || !m_parts->policy) return;
  Parts& parts = *m_parts;
  parts.policy->processNotifications();
  // Credentials go in once each time they are asked for, until the service
  // refuses them (the password was changed since this run began): sent
  // again they would only be refused again, and the service then brakes the
  // user name for every computer of the user, those with the right password
  // too.
  if (!parts.journal.refused()) {
    for (; parts.answered < parts.journal.asked(); ++parts.answered) {
      parts.auth->setCredentials(parts.credentials.get());
    }
  } else if (parts.answered < parts.journal.asked()) {
    if (!parts.refusalLogged) {
      ZR_LOG(headlessClientLog(), ZR_LOG_ERROR,
             L"the service refused the password of " << zr::fromNarrow(m_options.getUser())
                                                     << L": it is not sent again; restart with the right one");
      parts.refusalLogged = true;
    }
    parts.answered = parts.journal.asked();
  }
  const std::string& text = parts.journal.statusText();
  const auto now = std::chrono::steady_clock::now();
  // The status snapshot taken as the client starts says disconnected even
  // when the sign-in has already connected; the next one (a second later)
  // says what is. Unless the connection failed, a first "disconnected" line
  // waits for it (for at most kFirstLineHold): printed, it would say nothing
  // and hold the connected line back by a whole gap.
  const bool onItsWay = parts.printedStatus.empty() && !parts.journal.connectionFailed() &&
                        text.rfind(kDisconnectedText, 0) == 0 && now - parts.startedAt < kFirstLineHold;
  if (!text.empty() && !onItsWay && text != parts.printedStatus && now - parts.lastLine >= kStatusLineGap) {
    parts.printedStatus = text;
    parts.lastLine = now;
    printHeadlessStatusLine(std::string(ZrHeadlessMain::kLinePrefix) + " status " + text);
  }
}

bool ZrHeadlessClient::start(const std::string& password, std::string& error) {
  Parts& parts = *m_parts;
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    std::error_code failed;
    std::filesystem::create_directories(folder.path, failed);
    if (failed) {
      error = "cannot make the folder " + folder.path + ": " + failed.message();
      return false;
    }
    if (!ZrLocalPathValidator::addConfiguredPlace(zr::fromSystemPath(folder.path))) {
      error = "the folder " + folder.path + " cannot be synced (a system folder, or not a normal path)";
      return false;
    }
  }
  parts.startedAt = std::chrono::steady_clock::now();
  parts.policy.reset(ZR::ZrFactory::createManualNotificationPolicy(nullptr));
  parts.auth.reset(ZR::ZrFactory::createManualAuthHandler());
  parts.credentials.reset(ZR::ZrFactory::createAuthInfo());
  parts.credentials->setDomain(zr::fromNarrow(m_options.getDomain()).c_str());
  parts.credentials->setUserName(zr::fromNarrow(m_options.getUser()).c_str());
  parts.credentials->setPassword(zr::fromNarrow(password).c_str());
  parts.module.reset(ZR::ZrFactory::createFsSyncModule());
  parts.client.reset(ZR::ZrFactory::createClient(parts.policy.get()));
  if (!parts.client || !parts.module) {
    error = "the client library made no client";
    return false;
  }
  ZR::ZrClient& client = *parts.client;
  client.addModule(parts.module.get());
  client.setAuthHandler(parts.auth.get());
  client.setSessionListener(&parts.journal);
  client.addConnectionListener(&parts.journal);
  client.setStatusListener(&parts.journal);
  client.setSsl(true, zr::fromSystemPath(m_options.getCaFile()).c_str());
  client.setServer(zr::fromNarrow(m_options.getHost()).c_str(), m_options.getPort(), true, ZrHeadlessMain::kAgentName,
                   ZrHeadlessMain::kAgentMajorVersion, ZrHeadlessMain::kAgentMinorVersion, kHeadlessOsName, L"");
  client.setDataDirectory(zr::fromSystemPath(m_dataFolder.sub(kClientFolderName)).c_str());
  client.enableDifferentialSync();
  if (client.start() != 0) {
    error = "the client did not start (see the log)";
    return false;
  }
  if (!signIn(error) || !saveWorkspace(error)) return false;
  // Each folder's parent is a disk of its own with an id made from its
  // path: the library's engine knows only volumes with a file-system UUID or
  // a volume tag, and a folder on tmpfs or overlay (containers) has neither.
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    const std::string disk = std::filesystem::path(folder.path).parent_path().string();
    ZrFsDiskManager::instance()->onMount(zr::fromSystemPath(disk), diskIdOf(disk));
  }
  // This computer's workspace is known: the engine starts on it.
  ZrWorkspaceIdRepository::instance()->setWorkspaceId(ZrDsId(zr::fromNarrow(m_workspaceId)));
  parts.module->startFsSyncEngine();
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    if (!mapFolder(folder, error)) return false;
  }
  // Every root is known to the engine before the client says it is ready.
  for (const ZrHeadlessOptions::Folder& folder : m_options.getFolders()) {
    const std::wstring path = zr::fromSystemPath(folder.path);
    ZR::ZrFsSyncModule& module = *parts.module;
    if (!waitForStart([&] {
          wchar_t* id = module.getDsIdForMonitoredFile(path.c_str());
          const bool known = id != nullptr;
          delete[] id;
          return known;
        })) {
      error = "the folder " + folder.path + " is not watched (see the log)";
      return false;
    }
  }
  ZR_LOG(headlessClientLog(), ZR_LOG_INFO,
         L"started: user " << m_userId << L", workspace " << zr::fromNarrow(m_workspaceId) << L", " << m_rootIds.size()
                           << L" root(s)");
  return true;
}

bool ZrHeadlessClient::signIn(std::string& error) {
  Journal& journal = m_parts->journal;
  auto failed = [&] {
    const int status = journal.lastStatus();
    return status == kStatusAuthenticationFailed || status == kStatusServiceUnreachable || status == kStatusNoNetwork ||
           status == kStatusConnectionLost;
  };
  if (!waitForStart([&] { return journal.session() != nullptr || failed(); }) || journal.session() == nullptr) {
    error = journal.lastStatus() == kStatusAuthenticationFailed
                ? "the service refused the login of " + m_options.getUser() + " (status " +
                      std::to_string(journal.lastStatus()) + ")"
                : "no connection to the service at " + m_options.getHost() + ":" + std::to_string(m_options.getPort());
    return false;
  }
  m_userId = journal.session()->getUserId();
  return true;
}

bool ZrHeadlessClient::saveWorkspace(std::string& error) {
  ZrDatastoreSession& replica = *m_parts->journal.session()->getDatastoreSession();
  m_dataFolder.readState();
  m_workspaceId = m_dataFolder.workspaceId();
  if (m_workspaceId.empty()) {
    ZrDsId id;
    if (replica.reserveDsId(static_cast<uint32_t>(m_userId), id) != ZrVolume::OK) {
      error = "no id for this computer's workspace";
      return false;
    }
    m_workspaceId = zr::toNarrow(id.getPath());
    if (!m_dataFolder.setWorkspaceId(m_workspaceId, error)) return false;
  }
  const ZrDsId id(zr::fromNarrow(m_workspaceId));
  std::unique_ptr<ZrDatastoreObject> existing;
  if (replica.getObject(existing, id) == ZrVolume::OK && existing != nullptr && !existing->isDeleted()) return true;
  std::string name = m_options.getComputer();
  if (name.empty()) {
    char host[256] = {};
    name = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "headless";
  }
  ZrWorkspace workspace;
  workspace.setDsId(id);
  workspace.setName(zr::fromNarrow(name));
  workspace.setInitialSyncComplete(true);
  if (replica.saveObject(workspace) != ZrVolume::OK) {
    error = "this computer's workspace was not saved";
    return false;
  }
  return true;
}

bool ZrHeadlessClient::mapFolder(const ZrHeadlessOptions::Folder& folder, std::string& error) {
  ZrDatastoreSession& replica = *m_parts->journal.session()->getDatastoreSession();
  const ZrDsId workspace(zr::fromNarrow(m_workspaceId));
  const std::wstring localPath = zr::fromSystemPath(folder.path);
  std::string rootId = m_dataFolder.rootIdOf(folder.path);
  const bool kept = !rootId.empty();
  if (!kept) rootId = folder.rootId;
  const bool joins = !folder.rootId.empty() && (!kept || rootId == folder.rootId);
  if (kept && !folder.rootId.empty() && rootId != folder.rootId) {
    error = "the folder " + folder.path + " is mapped to the root " + rootId + " already, not " + folder.rootId;
    return false;
  }
  if (rootId.empty()) {
    ZrDsId id;
    if (replica.reserveDsId(static_cast<uint32_t>(m_userId), id) != ZrVolume::OK) {
      error = "no id for the root of " + folder.path;
      return false;
    }
    rootId = zr::toNarrow(id.getPath());
  }
  // A root made here is kept before its record is saved; one another
  // computer made only once it has reached this replica (below), so that an
  // id that never comes (a mistyped one) is not taken as this folder's.
  if (!kept && !joins && !m_dataFolder.setRootId(folder.path, rootId, error)) return false;
  const ZrDsId id(zr::fromNarrow(rootId));

  // A root another computer made reaches this replica through the sync.
  std::unique_ptr<ZrRootFolder> root;
  auto readRoot = [&] {
    std::unique_ptr<ZrDatastoreObject> object;
    if (replica.getObject(object, id) != ZrVolume::OK || object == nullptr || object->isDeleted()) return false;
    auto* typed = dynamic_cast<ZrRootFolder*>(object.get());
    if (typed == nullptr) return false;
    object.release();
    root.reset(typed);
    return true;
  };
  if (joins) {
    if (!waitForStart(readRoot)) {
      error = "the root " + rootId + " did not reach this computer (is it the id another computer printed?)";
      return false;
    }
    if (!kept && !m_dataFolder.setRootId(folder.path, rootId, error)) return false;
  } else if (!readRoot()) {
    root = std::make_unique<ZrRootFolder>();
    root->setDsId(id);
    root->setName(std::filesystem::path(folder.path).filename().wstring());
  }
  std::wstring mapped;
  if (root->getMappings().getLocalPath(workspace, mapped) && mapped == localPath) {
    m_rootIds.push_back(rootId);
    return true;
  }
  if (!mapped.empty()) root->getMappings().removeMapping(workspace);
  if (!root->getMappings().addMapping(workspace, localPath) || replica.saveObject(*root) != ZrVolume::OK) {
    error = "the root of " + folder.path + " was not saved";
    return false;
  }
  ZR_LOG(headlessClientLog(), ZR_LOG_INFO,
         L"mapped " << localPath << L" to the root " << zr::fromNarrow(rootId) << (joins ? L" (joined)" : L""));
  m_rootIds.push_back(rootId);
  return true;
}

void ZrHeadlessClient::stop() {
  if (!m_parts) return;
  Parts& parts = *m_parts;
  // The handler may be waited on while the client stops; a password the
  // service refused is not sent again (the client's end cancels the wait).
  if (parts.auth && parts.credentials && !parts.journal.refused()) parts.auth->setCredentials(parts.credentials.get());
  parts.client.reset();
  parts.module.reset();
  parts.policy.reset();
  m_parts.reset();
}

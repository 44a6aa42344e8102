#include "zrservicemain.h"

#include <ace/INET_Addr.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "authhandler/zrdatastoreauthhandler.h"
#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "exception/zrexception.h"
#include "handshake/zrunknownusersalt.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrserversavehooks.h"
#include "log/zrlog.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotocolmanager.h"
#include "record/zrvalue.h"
#include "searchcluster/zrsearchcluster.h"
#include "searchprocessor/zrsearchclusterhttpclient.h"
#include "services/zrconfiguserloader.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "text/zrunicode.h"
#include "url/zrfileurldevice.h"
#include "user/zruser.h"
#include "zrcorecomponents.h"
#include "zrdatastorecomponents.h"
#include "zrkingfisherobjecttypes.h"
#include "zrserviceconflictcopynotes.h"
#include "zrservicedatabases.h"
#include "zrservicedatafolder.h"
#include "zrservicediffsync.h"
#include "zrservicefilelimit.h"
#include "zrservicefilewriter.h"
#include "zrservicepublicbucket.h"
#include "zrservicereplicacopies.h"
#include "zrserviceupdatehost.h"
#include "zrservicewipestatus.h"

namespace {

// The channel types a peer may open on the service.
// clang-format off
constexpr const wchar_t* kServedChannelTypes[] = {
    L"ZrVolumeRelayServer",
    L"ZrNameResolverChannel",
    L"ZrIncrCounterChannel",
    L"ZrIncrCounterIfEqualChannel",
    L"ZrVolumeBootstrapChannel",
};
// clang-format on

// How often the shutdown looks whether the connections are gone.
constexpr auto kTeardownLookAgain = std::chrono::milliseconds(10);

ZrLogger* serviceMainLog() {
  static ZrLogger* const logger = zrGetLogger(L"service.main");
  return logger;
}

// One line on standard output, flushed at once (a test or script reads it
// through a pipe or file).
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string narrow(const std::wstring& text) { return zr::toSystemPath(text); }

// The creation mask of the service: what it makes is its user's alone
// (folders 0700, files 0600), whatever mask it was started with.
constexpr mode_t kOwnerOnlyUmask = 077;

// The text as one line: each run of line breaks (and the blanks around
// them) becomes one space, and the ends are trimmed.
std::string oneLine(const std::string& text) {
  std::string out;
  bool pendingSpace = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      pendingSpace = true;
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      continue;
    }
    if (pendingSpace && (c == ' ' || c == '\t')) continue;
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// Called in a catch block: what a failed start reports of the exception
// being handled, a setting's problem without the file context (the line
// names the file itself), else the message.
std::string currentProblem() {
  try {
    throw;
  } catch (const ZrConfigElementException& e) {
    return narrow(e.detail());
  } catch (const ZrException& e) {
    return narrow(e.message());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

}  // namespace

void ZrServiceMain::blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

ZrServiceMain::ZrServiceMain(std::string programName, ZrServiceOptions options)
    : m_programName(std::move(programName)), m_options(std::move(options)) {}

ZrServiceMain::~ZrServiceMain() = default;

int ZrServiceMain::fail(const std::string& message) {
  const std::string line = oneLine(message);
  std::fputs(("nimbulark-service: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (m_coreInitialized) ZR_LOG(serviceMainLog(), ZR_LOG_ERROR, L"start failed: " << zr::fromSystemPath(line));
  return kExitStartFailed;
}

int ZrServiceMain::run() {
  switch (m_options.getAction()) {
    case ZrServiceOptions::Action::kHelp:
      std::fputs(ZrServiceOptions::usage(m_programName).c_str(), stdout);
      std::fflush(stdout);
      return kExitOk;
    case ZrServiceOptions::Action::kUsageError:
      std::fputs(
          ("nimbulark-service: " + m_options.getError() + "\n" + "Try '" + m_programName + " --help'.\n").c_str(),
          stderr);
      return kExitUsage;
    case ZrServiceOptions::Action::kRun:
      break;
  }
  // Before any reactor is made: it sizes its table from the limit.
  const ZrServiceFileLimit::Result limit = ZrServiceFileLimit::raiseToHardLimit();
  m_fileLimitBefore = limit.before;
  m_fileLimitAfter = limit.after;
  m_fileLimitError = limit.error;
  int status = kExitStartFailed;
  try {
    return runService();
  } catch (const std::exception& e) {
    status = fail(e.what());
  } catch (const ZrException&) {
    status = fail(currentProblem());
  }
  stopCore();
  return status;
}

int ZrServiceMain::runService() {
  // Before anything is made.
  ::umask(kOwnerOnlyUmask);
  std::string dataFolderPath = m_options.getDataFolder();
  if (dataFolderPath.empty()) dataFolderPath = ZrServiceDataFolder::defaultPath();
  if (dataFolderPath.empty()) return fail("no data folder: set XDG_DATA_HOME or HOME, or give --data");
  if (dataFolderPath.front() != '/') {
    // Paths in the configuration are made from it: it must not depend on
    // where the service was started.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return fail("cannot read the current folder: " + std::string(std::strerror(errno)));
    dataFolderPath = std::string(cwd) + "/" + dataFolderPath;
    std::free(cwd);
  }
  // A member: the folder stays locked until the core has stopped, whichever
  // way the run ends.
  m_dataFolder = std::make_unique<ZrServiceDataFolder>(dataFolderPath);
  ZrServiceDataFolder& dataFolder = *m_dataFolder;
  dataFolder.prepare();
  if (!dataFolder.lock()) {
    return fail("another nimbulark-service uses the data folder " + dataFolder.path() + "; stop it first");
  }
  // Before any hello can be answered.
  ZrUnknownUserSalt::instance()->setSecret(dataFolder.unknownUserSaltSecret());
  // Stored files are written once and read again by another client, if at
  // all, later: their bulk is not worth the page cache the service's other
  // work needs.
  ZrFileURLDevice::setKeepsBulkOutOfCache(true);
  const std::string configFile =
      m_options.getConfigFile().empty() ? dataFolder.defaultConfigFile() : m_options.getConfigFile();

  if (ZrServiceDataFolder::needsFirstStart(configFile)) {
    const ZrServiceDataFolder::FirstStart first = dataFolder.firstStart(configFile);
    printLine("nimbulark-service first start: wrote " + configFile + " and the certificates in " + dataFolder.path());
    printLine("nimbulark-service test user: " + first.userName + " password: " + first.password);
    printLine("nimbulark-service: the password is shown only now; only its salted digest is stored.");
    m_firstStartSalt = first.salt;
    m_firstStartDigest = first.digest;
  }

  if (!startCore(dataFolder.path(), configFile)) {
    stopCore();
    return kExitStartFailed;
  }
  waitForStopSignal();
  stopCore();
  ZR_LOG(serviceMainLog(), ZR_LOG_INFO, L"stopped: the volume is closed");
  return kExitOk;
}

bool ZrServiceMain::startCore(const std::string& dataFolder, const std::string& configFile) {
  zrRegisterDatastoreCoreComponents();
  zrRegisterKingfisherObjectTypes();
  ZrVolumeManager::instance()->setDatabaseFactory(&ZrServiceDatabases::create);
  // The server volume's conflict copies are saved and noted here, so that
  // they get the bytes of their edits wherever the file goes meanwhile.
  m_conflictCopies =
      std::make_shared<ZrServiceConflictCopyNotes>(dataFolder + "/" + ZrServiceConflictCopyNotes::kFileName);
  m_conflictCopies->load();
  ZrVolumeManager::instance()->setLocalVolumeSetup([notes = m_conflictCopies](ZrLocalVolume& volume) {
    if (!volume.isServer()) return;
    ZrServerSaveHooks hooks;
    hooks.saveFileGroupFollowUp = [notes](const ZrAuthToken& token, ZrLocalVolume& served, const ZrRecord& copy,
                                          const std::wstring& key) {
      notes->saveConflictCopy(token, served, copy, key);
    };
    volume.setServerSaveHooks(std::move(hooks));
  });
  registerCoreComponents();
  ZrLifecycleManager* lifecycle = ZrLifecycleManager::instance();
  lifecycle->addListener(ZrConfigUserLoader::instance());
  (void)lifecycle->initialize();
  m_coreInitialized = true;

  ZrConfigManager* config = ZrConfigManager::instance();
  config->readProperties(L"DataDirectory=" + zr::fromSystemPath(dataFolder));
  // Before the configuration is read: it may name the stand-in's address.
  m_searchCluster = std::make_unique<ZrSearchCluster>();
  std::string searchError;
  if (!m_searchCluster->listen(searchError)) {
    fail(searchError);
    return false;
  }
  // The stand-in's port is any free one, chosen before the TLS listener
  // takes its own: it can be the very port the command line asks for (a
  // restart on the port an earlier start was given), which the TLS listener
  // would then find in use. It then takes another, chosen while it still
  // holds the first.
  if (m_options.getPort() && *m_options.getPort() != 0 && m_searchCluster->port() == *m_options.getPort()) {
    auto other = std::make_unique<ZrSearchCluster>();
    if (!other->listen(searchError)) {
      fail(searchError);
      return false;
    }
    m_searchCluster = std::move(other);
  }
  config->readProperties(std::wstring(ZrSearchCluster::kUrlProperty) + L"=" + zr::fromNarrow(m_searchCluster->url()));
  // The volume's searches carry the stand-in's key; tools read it from the
  // data folder.
  ZrSearchClusterHttpClient::instance()->setBearerKey(m_searchCluster->accessKey());
  try {
    ZrServiceFileWriter::write(dataFolder + "/" + ZrSearchCluster::kKeyFileName, m_searchCluster->accessKey() + "\n",
                               ZrServiceFileWriter::kPrivateMode);
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  ZrConfigElement* root = nullptr;
  try {
    config->loadConfiguration(zr::fromSystemPath(configFile).c_str(), false, false);
    root = config->getRootElement();
  } catch (const ZrException&) {
    // Logged where it was thrown.
    fail("the configuration " + configFile + " was not accepted: " + currentProblem());
    return false;
  }
  if (root == nullptr) {
    fail("the configuration " + configFile + " has no root element");
    return false;
  }
  ListenSettings listenSettings;
  try {
    if (!readListenSettings(*root, listenSettings) || !checkTlsFiles(*root)) return false;
    readSearchSettings(*root);
  } catch (const ZrConfigException&) {
    fail("the configuration " + configFile + " was not accepted: " + currentProblem());
    return false;
  }
  ZR_LOG(serviceMainLog(), ZR_LOG_INFO,
         L"nimbulark-service starting: data folder " << zr::fromSystemPath(dataFolder) << L", configuration "
                                                     << zr::fromSystemPath(configFile));
  if (m_fileLimitError != 0) {
    ZR_LOG(serviceMainLog(), ZR_LOG_WARNING,
           L"open-file limit stays at " << m_fileLimitAfter << L": "
                                        << zr::fromSystemPath(std::strerror(m_fileLimitError)));
  } else {
    ZR_LOG(serviceMainLog(), ZR_LOG_INFO,
           L"open-file limit " << m_fileLimitAfter << L" (was " << m_fileLimitBefore << L")");
  }

  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  for (const wchar_t* type : kServedChannelTypes) protocol->allowPeerChannelType(type);

  if (lifecycle->start() != ZrLifecycleManager::kSuccess) {
    const std::string why =
        lifecycle->failure().empty() ? "the volume or another component failed" : narrow(lifecycle->failure());
    fail("the core did not start: " + why + " (see the log in " + dataFolder + "/" +
         ZrServiceDataFolder::kLogFolderName + ")");
    return false;
  }
  if (!m_firstStartSalt.empty() && !setFirstStartPassword()) return false;
  // Partial uploads, signatures and patched files a killed service left in
  // its stored files go before any client can push again: differential
  // sync, the only writer of the partial rsync outputs, starts below.
  if (ZrLocalStorageProvider* local = ZrStorageManager::instance()->findLocalProvider()) {
    local->removeStaleTemporaries(ZrLocalStorageProvider::PartialOutputs::kRemove);
  }
  // Clients find their failure reporters' configuration in the public bucket.
  if (!ZrServicePublicBucket::seed()) {
    fail("the public bucket could not be seeded (see the log in " + dataFolder + "/" +
         ZrServiceDataFolder::kLogFolderName + ")");
    return false;
  }
  m_diffSync = std::make_unique<ZrServiceDiffSync>();
  m_diffSync->start();
  // Conflict copies get the bytes of the edits they keep.
  m_replicaCopies = std::make_unique<ZrServiceReplicaCopies>(m_conflictCopies);
  m_replicaCopies->start();
  if (m_searchCluster) {
    std::string error;
    if (!m_searchCluster->start(dataFolder + "/" + ZrSearchCluster::kIndexFileName, m_searchAlias, error)) {
      fail("the search cluster stand-in did not start: " + error);
      return false;
    }
  }
  return listen(listenSettings);
}

bool ZrServiceMain::readListenSettings(ZrConfigElement& root, ListenSettings& out) {
  std::vector<ZrConfigElementPtr> listens;
  root.getChildren(listens, L"listen", false);
  if (!listens.empty()) {
    fail("the configuration's <listen> elements are not used by the service: give the address and ports in <" +
         narrow(kServiceElement) + ">");
    return false;
  }
  ZrConfigElementPtr element = root.getChild(kServiceElement, false);
  int32_t tlsPort = ZrServiceDataFolder::kDefaultTlsPort;
  int32_t plainPort = ZrServiceDataFolder::kDefaultPlainPort;
  std::optional<int32_t> wipeStatusPort;
  std::optional<int32_t> updatePort;
  if (element) {
    out.address = element->getAttribute(kAddressAttribute, false, kDefaultAddress);
    out.plainAddress = element->getAttribute(kPlainAddressAttribute, false, kDefaultPlainAddress);
    tlsPort = element->getIntAttribute(kPortAttribute, false, ZrServiceDataFolder::kDefaultTlsPort);
    plainPort = element->getIntAttribute(kPlainPortAttribute, false, ZrServiceDataFolder::kDefaultPlainPort);
    if (!element->getAttribute(kWipeStatusPortAttribute, false, L"").empty()) {
      wipeStatusPort = element->getIntAttribute(kWipeStatusPortAttribute, false, 0);
    }
    if (!element->getAttribute(kUpdatePortAttribute, false, L"").empty()) {
      updatePort = element->getIntAttribute(kUpdatePortAttribute, false, 0);
    }
  }
  auto badPort = [](int32_t port) { return port < 0 || port > UINT16_MAX; };
  if (badPort(tlsPort) || badPort(plainPort) || (wipeStatusPort && badPort(*wipeStatusPort)) ||
      (updatePort && badPort(*updatePort))) {
    fail("the ports in <" + narrow(kServiceElement) + "> must be from 0 to 65535");
    return false;
  }
  if (wipeStatusPort) out.wipeStatusPort = static_cast<uint16_t>(*wipeStatusPort);
  if (updatePort) out.updatePort = static_cast<uint16_t>(*updatePort);
  out.tlsPort = m_options.getPort() ? *m_options.getPort() : static_cast<uint16_t>(tlsPort);
  out.plainPort = static_cast<uint16_t>(plainPort);
  ACE_INET_Addr check;
  if (out.address.empty() || check.set(static_cast<u_short>(0), narrow(out.address).c_str()) != 0) {
    fail("the listen address \"" + narrow(out.address) + "\" is not a valid address");
    return false;
  }
  // The plain port is unencrypted: it never listens beyond this machine.
  ACE_INET_Addr plain;
  if (out.plainAddress.empty() || plain.set(static_cast<u_short>(0), narrow(out.plainAddress).c_str()) != 0 ||
      !plain.is_loopback()) {
    fail("the plain port listens on a loopback address only: " + narrow(kPlainAddressAttribute) + " \"" +
         narrow(out.plainAddress) + "\" is not one (the TLS port follows \"" + narrow(kAddressAttribute) + "\")");
    return false;
  }
  return true;
}

bool ZrServiceMain::checkTlsFiles(ZrConfigElement& root) {
  ZrConfigElementPtr ssl = root.getChild(L"ssl", false);
  const std::string cert = ssl ? narrow(ssl->getAttribute(L"cert", false, L"")) : std::string();
  const std::string key = ssl ? narrow(ssl->getAttribute(L"key", false, L"")) : std::string();
  m_caFile = ssl ? narrow(ssl->getAttribute(L"cacerts", false, L"")) : std::string();
  if (cert.empty() || key.empty()) {
    fail("the configuration names no TLS certificate and key (<ssl cert=\"...\" key=\"...\"/>)");
    return false;
  }
  for (const std::string& file : {cert, key}) {
    if (::access(file.c_str(), R_OK) != 0) {
      fail("cannot read " + file + ": " + std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool ZrServiceMain::setFirstStartPassword() {
  // The start has created the test user unless the volume knew it already:
  // a configuration deleted to get a new password leaves the volume, and
  // its user, as they were. The user keeps its files and takes the password
  // just printed, so that the old one no longer logs in.
  ZrDatastoreAuthHandler* users = ZrDatastoreAuthHandler::instance();
  const std::wstring name = zr::fromNarrow(ZrServiceDataFolder::kTestUserName);
  std::unique_ptr<ZrUser> user;
  if (!users->getUserByName(name, user) || !user) {
    fail("the test user " + std::string(ZrServiceDataFolder::kTestUserName) + " was not created (see the log)");
    return false;
  }
  user->setPasswordSalt(ZrValue(m_firstStartSalt.data(), static_cast<uint32_t>(m_firstStartSalt.size())));
  user->setPasswordHash(ZrValue(m_firstStartDigest.data(), static_cast<uint32_t>(m_firstStartDigest.size())));
  if (!users->updateUser(*user)) {
    fail("the test user's new password was not stored (see the log)");
    return false;
  }
  return true;
}

void ZrServiceMain::readSearchSettings(ZrConfigElement& root) {
  ZrConfigElementPtr search = root.getChild(L"search_query", false);
  const std::wstring url = search ? search->getAttribute(L"cluster_url", false, L"") : std::wstring();
  if (url != zr::fromNarrow(m_searchCluster->url())) {
    ZR_LOG(serviceMainLog(), ZR_LOG_INFO,
           L"the search cluster stand-in is off: <search_query> does not name ${" << ZrSearchCluster::kUrlProperty
                                                                                  << L"} as its cluster_url");
    m_searchCluster.reset();
    return;
  }
  m_searchAlias = narrow(search->getAttribute(L"index_alias", false, L""));
}

bool ZrServiceMain::listen(const ListenSettings& settings) {
  ZrConnectionManager* connections = ZrConnectionManager::instance();
  const std::string address = narrow(settings.address);
  const std::string plainAddress = narrow(settings.plainAddress);
  connections->setListenAddress(ACE_INET_Addr(settings.plainPort, plainAddress.c_str()), false);
  connections->setListenAddress(ACE_INET_Addr(settings.tlsPort, address.c_str()), true);
  try {
    connections->startListening();
  } catch (const ZrSysException& e) {
    ACE_INET_Addr bound;
    const bool plainOpened = connections->getListenAddress(false, bound);
    const std::string which = plainOpened ? address + " port " + std::to_string(settings.tlsPort) + " (TLS)"
                                          : plainAddress + " port " + std::to_string(settings.plainPort) + " (plain)";
    fail("cannot listen on " + which + ": " + std::strerror(e.errorNumber()));
    return false;
  }
  ACE_INET_Addr tls;
  ACE_INET_Addr plain;
  if (!connections->getListenAddress(true, tls) || !connections->getListenAddress(false, plain)) {
    fail("the listeners did not open on " + address);
    return false;
  }
  // The wipe status reports: HTTPS with the certificate the connection
  // manager has loaded.
  std::string extraPorts;
  std::wstring extraLogged;
  if (settings.wipeStatusPort) {
    m_wipeStatus = std::make_unique<ZrServiceWipeStatus>();
    std::string error;
    if (!m_wipeStatus->start(address, *settings.wipeStatusPort, error)) {
      fail(error);
      return false;
    }
    extraPorts = " wipe_status_port=" + std::to_string(m_wipeStatus->port());
    extraLogged = L", wipe status (HTTPS) on " + settings.address + L":" + std::to_wstring(m_wipeStatus->port());
  }
  // The update host stand-in: HTTPS with the same certificate.
  if (settings.updatePort) {
    m_updateHost = std::make_unique<ZrServiceUpdateHost>();
    std::string error;
    const std::string dataFolder = narrow(ZrConfigManager::instance()->substituteProperties(L"${DataDirectory}"));
    if (!m_updateHost->start(address, *settings.updatePort, dataFolder, error)) {
      fail(error);
      return false;
    }
    extraPorts += " update_port=" + std::to_string(m_updateHost->port());
    extraLogged += L", update host (HTTPS) on " + settings.address + L":" + std::to_wstring(m_updateHost->port());
  }
  std::string searchPort;
  std::wstring searchLogged;
  if (m_searchCluster) {
    searchPort = " search_port=" + std::to_string(m_searchCluster->port());
    searchLogged = L", search cluster (HTTP) on " + zr::fromNarrow(m_searchCluster->url());
  }
  ZR_LOG(serviceMainLog(), ZR_LOG_INFO,
         L"ready: TLS on " << settings.address << L":" << tls.get_port_number() << L", plain on "
                           << settings.plainAddress << L":" << plain.get_port_number() << extraLogged << searchLogged);
  const std::string ready =
      "nimbulark-service ready address=" + address + " tls_port=" + std::to_string(tls.get_port_number()) +
      " plain_port=" + std::to_string(plain.get_port_number()) + extraPorts + searchPort + " ca=" + m_caFile +
      " data=" + narrow(ZrConfigManager::instance()->substituteProperties(L"${DataDirectory}"));
  // Clients started later find the running service's ports there.
  if (!m_dataFolder->writeReadyFile(ready)) {
    ZR_LOG(serviceMainLog(), ZR_LOG_WARNING,
           L"cannot write the ready file in " << zr::fromSystemPath(m_dataFolder->path()));
  }
  printLine(ready);
  return true;
}

void ZrServiceMain::waitForStopSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  ZR_LOG(serviceMainLog(), ZR_LOG_INFO, L"stopping on " << (received == SIGTERM ? L"SIGTERM" : L"SIGINT"));
}

void ZrServiceMain::stopCore() {
  if (!m_coreInitialized || m_coreStopped) return;
  m_coreStopped = true;
  ZrConnectionManager* connections = ZrConnectionManager::instance();
  // No new peers, and the present ones are torn down while the volume is
  // still open, so no request of theirs meets a closed volume.
  connections->stopListening();
  // Its session goes before the volume closes.
  if (m_wipeStatus) m_wipeStatus->stop();
  if (m_updateHost) m_updateHost->stop();
  connections->stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeardownWaitMs);
  while (connections->sharedCount() + connections->unsharedCount() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ZR_LOG_LOC(serviceMainLog(), ZR_LOG_ERROR, L"connections still open after " << kTeardownWaitMs << L" ms");
      break;
    }
    std::this_thread::sleep_for(kTeardownLookAgain);
  }
  // Its queries and session go before the volume closes.
  if (m_diffSync) m_diffSync->stop();
  if (m_replicaCopies) m_replicaCopies->stop();
  if (m_searchCluster) m_searchCluster->stop();
  ZrLifecycleManager* lifecycle = ZrLifecycleManager::instance();
  (void)lifecycle->stop();
  (void)lifecycle->cleanup();
}

#include "update/zrupdatemanager.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "config/zrnewxmlelement.h"
#include "config/zrxmlfileparser.h"
#include "constants/zrstartupconstants.h"
#include "dbmanager/zrdatabasemanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrloginmanager.h"
#include "task/zrclosuretask.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "update/zrdescriptorurldevice.h"
#include "update/zrdownloadedfile.h"
#include "update/zrinstallerprocess.h"
#include "update/zrpackagedprogram.h"
#include "update/zrprivatedownloadfolder.h"
#include "update/zrupdatehandler.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

namespace {
namespace updatemanager {

constexpr int kPoolThreads = 1;
constexpr int kExitAfterInstall = 0;
constexpr int32_t kNoUserId = -1;
constexpr wchar_t kHttps[] = L"https";

ZrLogger* updateManagerLog() {
  static ZrLogger* const logger = zrGetLogger(L"libclient.UpdateManager");
  return logger;
}

// An address as it may be logged (no user information, query or fragment).
std::wstring loggable(const std::wstring& address) {
  try {
    return ZrURL(address).getLoggableURL();
  } catch (const ZrException&) {
    return L"(unreadable address)";
  }
}

std::wstring lowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// The host and port of an https address; empty when the address is not
// one (another scheme, no host, user information in it).
std::wstring httpsAuthority(const std::wstring& address) {
  try {
    ZrURL url(address);
    if (url.getProtocol() != kHttps || url.getHost().empty()) return {};
    if (url.getHost().find(L'@') != std::wstring::npos) return {};
    return lowerAscii(url.getHost());
  } catch (const ZrException&) {
    return {};
  }
}

// One number of the latest required version: 0 to 255, as a version holds
// it; a wider one would wrap into another version and is invalid.
uint8_t versionNumber(ZrNewXmlElement& version, const wchar_t* name) {
  const int32_t value = version.getIntAttribute(name, true, 0);
  if (value < 0 || value > std::numeric_limits<uint8_t>::max()) version.throwInvalidValue(name, std::to_wstring(value));
  return static_cast<uint8_t>(value);
}

std::wstring joined(const std::vector<std::wstring>& args) {
  std::wstring text;
  for (const std::wstring& arg : args) {
    if (!text.empty()) text += L' ';
    text += arg;
  }
  return text;
}

}  // namespace updatemanager
}  // namespace

namespace um = updatemanager;

ZrUpdateManager* ZrUpdateManager::instance() {
  static ZrListenerSingleton<ZrUpdateManager> component;
  return component.get(
      [] { return new ZrUpdateManager(*ZrLoginManager::instance(), *ZrDatabaseManager::instance(), true); });
}

ZrUpdateManager::ZrUpdateManager(ZrLoginManager& logins, ZrDatabaseManager& databases, bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig),
      m_logins(logins),
      m_databases(databases),
      m_pool(std::make_unique<ZrThreadTaskManager>(kPoolName)),
      m_timer(std::make_unique<ZrDueTaskTimer>()) {
  m_pool->setNumThreads(um::kPoolThreads);
  m_pool->start();
  m_group = std::make_unique<ZrTaskGroup>(m_pool.get(), true);
  m_group->setName(kPoolName);
  m_group->start();
  m_timer->watch(m_group.get());
  ZrMutexLock lock(m_lock);
  m_processEnder = [](int exitCode) { ::_exit(exitCode); };
}

ZrUpdateManager::~ZrUpdateManager() {
  m_anchor.invalidate();
  m_timer->unwatch(m_group.get());
  m_group->stop();
  m_pool->stop();
  m_timer.reset();
  m_group.reset();
}

void ZrUpdateManager::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  const ZrConfigElementPtr element = root->getChild(kElementName, false);
  if (!element) return;
  const std::wstring address = element->getAttribute(kAddressAttribute, false, L"");
  const int32_t period = element->getIntAttribute(kPeriodAttribute, false, 0);
  if (!element->getAttribute(kPackageManagedAttribute, false, L"").empty()) {
    const bool packaged = element->getBoolAttribute(kPackageManagedAttribute, false, false);
    ZrMutexLock lock(m_lock);
    m_packageManaged = packaged;
  }
  const ZrVersion& own = zr::clientVersion();
  ZrVersion version = own;
  if (const ZrConfigElementPtr product = element->getChild(kProductVersionElement, false)) {
    version = ZrVersion(static_cast<uint8_t>(product->getIntAttribute(L"major", false, 0)),
                        static_cast<uint8_t>(product->getIntAttribute(L"minor", false, 0)),
                        static_cast<uint8_t>(product->getIntAttribute(L"revision", false, 0)), own.getBuild(),
                        own.getBuildDate());
  }
  setUpdateParameters(version, address, period > 0 ? static_cast<uint32_t>(period) : 0, L"", nullptr);
}

void ZrUpdateManager::setUpdateHandler(ZrUpdateHandler* handler) {
  if (handler != nullptr) handler->setManager(this);
  ZrMutexLock lock(m_lock);
  m_handler = handler;
}

ZrUpdateHandler* ZrUpdateManager::getUpdateHandler() {
  ZrMutexLock lock(m_lock);
  return m_handler;
}

void ZrUpdateManager::setUpdateParameters(const ZrVersion& version, const std::wstring& versionInfoAddress,
                                          uint32_t periodSeconds, const std::wstring& productName,
                                          ZrDatastoreSession* session) {
  ZrLogger* const log = um::updateManagerLog();
  ZR_LOG(log, ZR_LOG_INFO, L"Setting the version to " << version);
  if (!versionInfoAddress.empty()) {
    ZR_LOG(log, ZR_LOG_INFO, L"Setting the version info xml path to " << um::loggable(versionInfoAddress));
  }
  if (periodSeconds != 0) ZR_LOG(log, ZR_LOG_INFO, L"Setting the update check period to " << periodSeconds);
  if (!productName.empty()) ZR_LOG(log, ZR_LOG_INFO, L"Setting the product name to " << productName);
  ZrUpdateHandler* handler = nullptr;
  {
    ZrMutexLock lock(m_lock);
    m_currentVersion = version;
    if (!versionInfoAddress.empty()) m_versionInfoAddress = versionInfoAddress;
    if (periodSeconds != 0) m_checkPeriod = periodSeconds;
    if (!productName.empty()) m_productName = productName;
    handler = m_handler;
    m_configured = true;
  }
  if (handler != nullptr) handler->setSession(session);
}

void ZrUpdateManager::scheduleCheck(uint32_t delaySeconds) {
  if (!isConfigured()) return;
  queueCheck(delaySeconds);
}

void ZrUpdateManager::queueCheck(uint32_t delaySeconds) {
  const ZrWeakHandle owner = m_anchor.handle();
  auto task = std::make_unique<ZrClosureTask>([this, owner] { owner.runIfAlive([this] { runScheduledCheck(); }); });
  m_timer->schedule(m_group.get(), std::move(task), m_timer->clock().now() + std::chrono::seconds(delaySeconds));
}

void ZrUpdateManager::runScheduledCheck() {
  queueCheck(getCheckPeriod());
  checkMandatoryUpdate();
}

void ZrUpdateManager::checkMandatoryUpdate() {
  ZrLogger* const log = um::updateManagerLog();
  ZrUpdateHandler* const handler = getUpdateHandler();
  if (handler == nullptr) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Skipping mandatory update because handler not set.");
    ++m_checks;
    return;
  }
  ZR_LOG(log, ZR_LOG_INFO, L"Checking for a mandatory update.");
  const ZrVersion latest = getLatestRequiredVersion();
  const ZrVersion current = getCurrentVersion();
  ZR_LOG(log, ZR_LOG_INFO, L"Current version: " << current << L", latest required version: " << latest);
  if (current == zr::zeroVersion()) {
    ZR_LOG(log, ZR_LOG_INFO, L"Skipping mandatory update because build version is invalid: 0.0.0.0.0");
  } else if (latest.isNewerThan(current)) {
    {
      ZrMutexLock lock(m_lock);
      m_pendingVersion = latest;
    }
    ZR_LOG(log, ZR_LOG_INFO, L"Found mandatory update.");
    if (isPackageManaged()) {
      const std::wstring versionText = std::to_wstring(latest.getMajor()) + L"." + std::to_wstring(latest.getMinor()) +
                                       L"." + std::to_wstring(latest.getRevision());
      ZR_LOG(log, ZR_LOG_INFO,
             L"The package manager installed this program: the update to " << versionText
                                                                           << L" is announced, not installed.");
      handler->announceUpdate(versionText, getInformationAddress());
    } else {
      handler->startUpdate();
    }
  } else {
    ZR_LOG(log, ZR_LOG_INFO, L"No mandatory update found.");
  }
  ++m_checks;
}

std::shared_ptr<ZrNewXmlElement> ZrUpdateManager::productElement() {
  ZrNewXmlElement* root = m_versionInfo ? m_versionInfo->getRoot() : nullptr;
  if (root == nullptr || root->getElement() == nullptr) return nullptr;
  return root->getChildByAttribute(L"product", L"name", getProductName());
}

ZrVersion ZrUpdateManager::getLatestRequiredVersion() {
  ZrLogger* const log = um::updateManagerLog();
  const std::wstring product = getProductName();
  if (!downloadVersionInfo()) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"Failed to parse XML file, usually do to a xerces exception being thrown." << product);
    return zr::zeroVersion();
  }
  try {
    const std::shared_ptr<ZrNewXmlElement> entry = productElement();
    if (!entry) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Failed to get version from XML file. No product element for " << product);
      return zr::zeroVersion();
    }
    const std::wstring installer = entry->getChild(L"exec", true)->getAttribute(L"path", false, L"");
    if (installer.empty()) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR,
                 L"Failed to get installer path from XML file. No exec/path element for " << product);
      return zr::zeroVersion();
    }
    {
      ZrMutexLock lock(m_lock);
      m_installerAddress = installer;
      m_informationAddress.clear();
    }
    if (const std::shared_ptr<ZrNewXmlElement> url = entry->getChild(L"url", false)) {
      const std::wstring information = url->getAttribute(L"path", false, L"");
      if (information.empty()) {
        ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Failed to get url path from XML file. No url/path element for " << product);
        return zr::zeroVersion();
      }
      if (isAllowedAddress(information)) {
        ZrMutexLock lock(m_lock);
        m_informationAddress = information;
      } else {
        ZR_LOG_LOC(log, ZR_LOG_ERROR,
                   L"The information address " << um::loggable(information)
                                               << L" is not an https address of the configured host; it is dropped.");
      }
    }
    const std::shared_ptr<ZrNewXmlElement> version =
        entry->getChildByAttribute(L"version", L"type", kLatestRequiredType);
    if (!version) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR,
                 L"Failed to get version from XML file. No version element for " << kLatestRequiredType << L". ("
                                                                                 << product << L")");
      return zr::zeroVersion();
    }
    const uint8_t major = um::versionNumber(*version, L"major");
    const uint8_t minor = um::versionNumber(*version, L"minor");
    const uint8_t revision = um::versionNumber(*version, L"revision");
    return ZrVersion(major, minor, revision, 0, 0);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Error getting version from xml file: " << e.message());
  }
  return zr::zeroVersion();
}

std::wstring ZrUpdateManager::getInstallerUrl() {
  {
    ZrMutexLock lock(m_lock);
    if (!m_installerAddress.empty()) return m_installerAddress;
  }
  ZrLogger* const log = um::updateManagerLog();
  if (!downloadVersionInfo()) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Failed to download or parse the version information file.");
    return {};
  }
  try {
    const std::shared_ptr<ZrNewXmlElement> entry = productElement();
    if (!entry) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR,
                 L"Couldn't find an product element in the version information file with the name '" << getProductName()
                                                                                                     << L"'.");
      return {};
    }
    const std::wstring installer = entry->getChild(L"exec", true)->getAttribute(L"path", false, L"");
    if (installer.empty()) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"The URL for the update download in the version information file wasn't found.");
      return {};
    }
    ZrMutexLock lock(m_lock);
    m_installerAddress = installer;
    return m_installerAddress;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Error getting version from xml file: " << e.message());
  }
  return {};
}

bool ZrUpdateManager::downloadVersionInfo() {
  ZrLogger* const log = um::updateManagerLog();
  std::wstring address = getVersionInfoAddress();
  if (address.empty()) return false;
  if (const int32_t user = m_logins.getUserId(); user != um::kNoUserId) address += L"?userid=" + std::to_wstring(user);
  std::wstring localPath = getTempPath() + L"/" + kVersionInfoFileName;
  try {
    ZR_LOG(log, ZR_LOG_INFO, L"Downloading xml file at " << um::loggable(address));
    ZrDownloadedFile file;
    if (!downloadFile(address, kVersionInfoFileName, kVersionInfoFileMode, file, nullptr)) return false;
    localPath = file.path();
    ZR_LOG(log, ZR_LOG_INFO, L"Parsing xml file at " << localPath);
    zrInitXerces();
    // The previous document goes; a file that does not parse leaves none.
    m_versionInfo = std::make_unique<ZrXmlFileParser<ZrNewXmlElement>>();
    m_versionInfo->parseFile(localPath);
    if (m_versionInfo->getDocument() == nullptr) m_versionInfo.reset();
  } catch (const ZrIoException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Could not open xml file at " << localPath << L": " << e.message());
    m_versionInfo.reset();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Could not parse xml file at " << localPath << L": " << e.message());
    m_versionInfo.reset();
  } catch (...) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"Received an unknown exception in downloading and parsing xml file at " << localPath);
    m_versionInfo.reset();
  }
  return m_versionInfo != nullptr && m_versionInfo->getRoot()->getElement() != nullptr;
}

bool ZrUpdateManager::downloadFile(const std::wstring& source, const std::wstring& localName, unsigned mode,
                                   ZrDownloadedFile& out, ZrURLCopyListener* listener) {
  ZrLogger* const log = um::updateManagerLog();
  out.reset();
  if (source.empty()) return false;
  if (!isAllowedAddress(source)) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"downloadFile: refused " << um::loggable(source) << L": only https addresses of the host of "
                                         << um::loggable(getVersionInfoAddress()) << L" are downloaded.");
    return false;
  }
  if (getTempPath().empty()) return false;
  if (const int error = m_folder->createFile(localName, static_cast<mode_t>(mode), out); error != 0) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"downloadFile: cannot make " << m_folder->path() << L"/" << localName << L" with error " << error
                                             << L": " << std::strerror(error));
    return false;
  }
  ZR_LOG(log, ZR_LOG_DEBUG1, L"downloadFile: src [" << um::loggable(source) << L"] dst [" << out.path() << L"]");
  bool copied = false;
  try {
    const ZrURL destinationUrl(ZrURL::fileText(ZrPath(out.path())));
    ZrURLHandle from(ZrURL(source), 0, -1, true);
    ZrURLHandle to(destinationUrl, std::make_unique<ZrDescriptorURLDevice>(destinationUrl, out.descriptor()), true);
    copied = ZrURLHandle::copy(from, to, listener);
  } catch (const ZrException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"downloadFile: " << um::loggable(source) << L" failed: " << e.message());
    copied = false;
  }
  if (!copied) {
    out.reset();
    m_folder->removeFile(localName);
  }
  return copied;
}

std::wstring ZrUpdateManager::getTempPath() {
  if (m_folder && m_folder->isMade()) return m_folder->path();
  m_folder = std::make_unique<ZrPrivateDownloadFolder>();
  if (m_folder->isMade()) return m_folder->path();
  const int error = m_folder->error();
  ZR_LOG_LOC(um::updateManagerLog(), ZR_LOG_ERROR,
             L"getTempPath: Constructing temporary path \"" << m_folder->path() << L"\" failed with error " << error
                                                            << L": " << std::strerror(error)
                                                            << L". Nothing is downloaded.");
  m_folder.reset();
  return {};
}

bool ZrUpdateManager::installWin32(ZrDownloadedFile& installer) {
  const std::vector<std::wstring> args = {installer.path(), kQuietArgument};
  try {
    m_databases.checkpointDatabases();
  } catch (const ZrException& e) {
    ZR_LOG_LOC(um::updateManagerLog(), ZR_LOG_ERROR, L"installWin32: the checkpoint failed: " << e.text());
  }
  if (!execCmdLine(args, installer.descriptor())) return false;
  ProcessEnder ender;
  {
    ZrMutexLock lock(m_lock);
    ender = m_processEnder;
  }
  ender(um::kExitAfterInstall);
  return true;
}

bool ZrUpdateManager::execCmdLine(const std::vector<std::wstring>& args, int programFd) {
  ZrLogger* const log = um::updateManagerLog();
  ZR_LOG(log, ZR_LOG_INFO, L"Executing: " << um::joined(args));
  int error = 0;
  const pid_t pid = ZrInstallerProcess::start(programFd, args, error);
  ZR_LOG(log, ZR_LOG_INFO, L"execCmdLine pid = " << pid);
  if (pid == -1) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"execCmdLine: the installer did not start with error " << error << L": " << std::strerror(error));
  }
  return pid != -1;
}

bool ZrUpdateManager::isAllowedAddress(const std::wstring& address) {
  const std::wstring configured = um::httpsAuthority(getVersionInfoAddress());
  return !configured.empty() && um::httpsAuthority(address) == configured;
}

bool ZrUpdateManager::isConfigured() {
  ZrMutexLock lock(m_lock);
  return m_configured;
}

bool ZrUpdateManager::isPackageManaged() {
  {
    ZrMutexLock lock(m_lock);
    if (m_packageManaged) return *m_packageManaged;
  }
  return zrIsPackageManagedProgram(zrRunningProgramPath());
}

ZrVersion ZrUpdateManager::getCurrentVersion() {
  ZrMutexLock lock(m_lock);
  return m_currentVersion;
}

ZrVersion ZrUpdateManager::getPendingVersion() {
  ZrMutexLock lock(m_lock);
  return m_pendingVersion;
}

std::wstring ZrUpdateManager::getVersionInfoAddress() {
  ZrMutexLock lock(m_lock);
  return m_versionInfoAddress;
}

std::wstring ZrUpdateManager::getInformationAddress() {
  ZrMutexLock lock(m_lock);
  return m_informationAddress;
}

std::wstring ZrUpdateManager::getProductName() {
  ZrMutexLock lock(m_lock);
  return m_productName;
}

uint32_t ZrUpdateManager::getCheckPeriod() {
  ZrMutexLock lock(m_lock);
  return m_checkPeriod;
}

void ZrUpdateManager::setProcessEnder(ProcessEnder ender) {
  ZrMutexLock lock(m_lock);
  m_processEnder = std::move(ender);
}

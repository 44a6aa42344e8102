/*
 * Turns the storage part of the configuration tree into registered storage providers. configure
 * takes the agent name first, then empties the manager's registry and builds one provider per
 * provider element, in document order. That order matters later, because the manager asks
 * providers in the order they were registered and falls back to the first one. A provider is
 * filled in completely before its ownership moves to the manager, so an element that is refused
 * halfway never reaches the registry.
 */
#include "storageprovider/zrstorageconfig.h"

#include <memory>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageserviceprovider.h"
#include "text/zrunicode.h"
#include "url/zrstorageserviceconnectorpool.h"
#include "url/zrurl.h"
#include "util/zrpath.h"

namespace {

ZrLogger* storageConfigLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.storage.config");
  return logger;
}

constexpr wchar_t kAgentElement[] = L"agent";
constexpr wchar_t kStorageElement[] = L"storage";
constexpr wchar_t kProviderElement[] = L"provider";
constexpr wchar_t kPathElement[] = L"path";
constexpr wchar_t kLimitElement[] = L"limit";
constexpr wchar_t kPrintElement[] = L"print";
constexpr wchar_t kClassElement[] = L"class";

// Control does not come back from here, so callers write no return after it; the code below a
// refused check can rely on the value being good.
[[noreturn]] void refuse(const std::wstring& message) {
  ZR_THROW(storageConfigLog(), ZrConfigElementException(message));
}

}  // namespace

// Binds the shared instance to the process-wide manager and asks for registration with the
// configuration. The constructor takes both as arguments, so an instance can also be built around
// another manager without listening for changes.
ZrStorageConfig* ZrStorageConfig::instance() {
  static ZrListenerSingleton<ZrStorageConfig> config;
  return config.get([] { return new ZrStorageConfig(*ZrStorageManager::instance(), true); });
}

ZrStorageConfig::ZrStorageConfig(ZrStorageManager& manager, bool registerWithConfig)
    : ZrConfigListener(kComponentName, registerWithConfig), m_manager(manager) {}

ZrStorageConfig::~ZrStorageConfig() = default;

// May run again on a later configuration. A null root, or a root without a storage element, leaves
// the registered providers as they are; an agent element is still applied in the second case.
void ZrStorageConfig::configure(ZrConfigElement* root) {
  if (root == nullptr) return;
  // Stays empty when there is no agent element. Service providers then get an empty user agent,
  // while the manager keeps the name it had before.
  std::string agentName;
  if (ZrConfigElementPtr agent = root->getChild(kAgentElement, false)) {
    agentName = zr::toNarrow(agent->getAttribute(L"name", true));
    m_manager.setAgentName(agentName);
  }
  ZrConfigElementPtr storage = root->getChild(kStorageElement, false);
  if (!storage) return;
  // Storage failures are always thrown: an "exceptions" attribute that older
  // configurations carry is read past.
  ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Clearing storage providers.");
  // Clearing comes before adding, so a second run replaces the providers instead of appending to
  // them. If a later element is refused, the providers added before it stay registered and the
  // earlier set is gone.
  m_manager.clearProviders();
  std::vector<ZrConfigElementPtr> providers;
  storage->getChildren(providers, kProviderElement, false);
  for (const ZrConfigElementPtr& provider : providers) {
    const std::wstring type = provider->getAttribute(L"type", true);
    if (type == kLocalType) {
      addLocalProvider(*provider);
    } else if (type == kStorageServiceType) {
      addStorageServiceProvider(*provider, agentName);
    } else {
      refuse(L"Invalid provider type " + type);
    }
  }
}

// Builds the provider from its path, limit and print children. It is held by a local unique_ptr
// until the last line, so a throw on a bad limit or print path destroys it unregistered.
void ZrStorageConfig::addLocalProvider(ZrConfigElement& element) {
  ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Adding local storage provider.");
  auto provider = std::make_unique<ZrLocalStorageProvider>();
  std::vector<ZrConfigElementPtr> paths;
  element.getChildren(paths, kPathElement, false);
  for (const ZrConfigElementPtr& path : paths) {
    // Property references ("${DataDirectory}") are substituted, as in
    // attributes.
    const std::wstring text = ZrConfigManager::instance()->substituteProperties(path->getText());
    ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Adding file server path: " << text);
    provider->addFileServer(ZrPath(text, L'/'));
  }
  if (ZrConfigElementPtr limit = element.getChild(kLimitElement, false)) {
    // Read unsigned: a negative value is out of range too.
    const uint32_t utilization =
        static_cast<uint32_t>(limit->getIntAttribute(L"utilization", false, static_cast<int32_t>(kDefaultUtilization)));
    // Without a limit element this block is skipped and the provider keeps its own setting; a
    // limit element without the attribute gets kDefaultUtilization. As an example of the unsigned
    // reading, -1 becomes 4294967295 and fails the upper bound, so one comparison covers both
    // ends.
    if (utilization == 0 || utilization > kMaxUtilization) {
      ZR_LOG_LOC(
          storageConfigLog(), ZR_LOG_ERROR,
          L"invalid file server capacity limit " << utilization << L" (please specify a percentage between 0 and 100)");
      refuse(L"invalid file server capacity limit");
    }
    ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Setting utilization limit of " << utilization);
    provider->setUtilizationLimit(utilization);
  }
  if (ZrConfigElementPtr print = element.getChild(kPrintElement, false)) {
    const std::wstring path = print->getAttribute(L"path", false, L"");
    // A print element must name a path: a missing attribute reads as empty and is refused just
    // like an empty one.
    if (path.empty()) refuse(L"Empty print path");
    provider->setPrintPath(ZrPath(path, L'/'));
  }
  m_manager.registerProvider(std::move(provider));
}

// Collects everything in a Settings value and hands it over in one move. agentName is the name
// read in the same configure run.
void ZrStorageConfig::addStorageServiceProvider(ZrConfigElement& element, const std::string& agentName) {
  ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Adding Pellucrow storage service provider.");
  ZrStorageServiceProvider::Settings settings;
  // An unsuitable count is adjusted by the clamp, not refused like a bad utilization limit; the
  // log line below shows the adjusted value.
  settings.connectors = ZrStorageServiceConnectorPool::clampConfiguredCount(element.getIntAttribute(
      L"connectors", false, static_cast<int32_t>(ZrStorageServiceConnectorPool::kDefaultConfiguredCount)));
  ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"number of connectors is " << settings.connectors);
  std::vector<ZrConfigElementPtr> classes;
  element.getChildren(classes, kClassElement, false);
  for (const ZrConfigElementPtr& storageClass : classes) {
    const std::wstring name = storageClass->getAttribute(L"name", true);
    const std::wstring href = storageClass->getAttribute(L"href", true);
    // A URL that fails to parse costs only its own mapping: it is logged and the loop goes on. The
    // name and href are read outside the try, so an exception from those reads ends the
    // configuration run instead.
    try {
      // The first mapping of a name stays. The line names the URL without
      // its credentials and query.
      const ZrURL url(href);
      settings.classes.emplace(name, url);
      ZR_LOG(storageConfigLog(), ZR_LOG_INFO, L"Mapping storage class " << name << L" to " << url);
    } catch (const ZrException&) {
      ZR_LOG_LOC(storageConfigLog(), ZR_LOG_ERROR, L"Error inserting storage class " << name << L": invalid URL");
    }
  }
  settings.userAgent = agentName;
  settings.caFile = zr::toNarrow(element.getAttribute(L"ca_file", false, L""));
  // Plain HTTP has to be asked for: without the attribute the value is false, which gives
  // kRefused.
  settings.plainHttp =
      element.getBoolAttribute(L"plain_http", false, false) ? ZrPlainHttp::kAllowed : ZrPlainHttp::kRefused;
  m_manager.registerProvider(std::make_unique<ZrStorageServiceProvider>(std::move(settings)));
}

#include "upload/zrclientfailurereporterconfigurator.h"

#include <functional>
#include <utility>
#include <vector>
#include "platform/zrmutex.h"

#include "config/zrconfigelement.h"
#include "config/zrconfigmanager.h"
#include "config/zrlistenersingleton.h"
#include "config/zrxmlfileparser.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "query/zrquery.h"
#include "query/zrtestop.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "upload/zrclientfailurestandingquery.h"

namespace {
namespace cfrc {

constexpr wchar_t kConfigTypePath[] = L"ZrClientFailureReporterConfigObject.ZrDatastoreObject";

ZrListenerSingleton<ZrClientFailureReporterConfigurator> s_configurator;

ZrMutex s_defaultSourceLock;
std::function<int32_t()>& defaultPublicBucketSource() {
  static std::function<int32_t()> s_source;
  return s_source;
}

ZrClientFailureReporterConfigurator::Options withDefaults(ZrClientFailureReporterConfigurator::Options options) {
  if (!options.publicBucketId) {
    std::function<int32_t()> source;
    {
      ZrMutexLock lock(s_defaultSourceLock);
      source = defaultPublicBucketSource();
    }
    if (source) {
      options.publicBucketId = std::move(source);
    } else {
      options.publicBucketId = [] { return ZrClientFailureReporterConfigurator::kNoPublicBucket; };
    }
  }
  return options;
}

}  // namespace cfrc
}  // namespace

void ZrClientFailureReporterConfigurator::setDefaultPublicBucketSource(std::function<int32_t()> source) {
  ZrMutexLock lock(cfrc::s_defaultSourceLock);
  cfrc::defaultPublicBucketSource() = std::move(source);
}

ZrClientFailureReporterConfigurator* ZrClientFailureReporterConfigurator::instance() {
  return cfrc::s_configurator.get([] {
    Options options;
    options.registerForConfiguration = true;
    return new ZrClientFailureReporterConfigurator(std::move(options));
  });
}

ZrClientFailureReporterConfigurator::ZrClientFailureReporterConfigurator(Options options)
    : ZrConfigListener(kComponentName, options.registerForConfiguration),
      m_log(zrGetLogger(L"datastore.client_failure_reporter_configurator")),
      m_publicBucketSource(cfrc::withDefaults(std::move(options)).publicBucketId),
      m_query(std::make_unique<ZrClientFailureStandingQuery>(
          [this](ZrDatastoreSession* session) { return buildQuery(session); },
          [this](std::unique_ptr<ZrRecord> record) { handleRecord(std::move(record)); })) {}

ZrClientFailureReporterConfigurator::~ZrClientFailureReporterConfigurator() { m_query->close(); }

void ZrClientFailureReporterConfigurator::configure(ZrConfigElement* root) {
  deliver(root, Delivery::kConfigure, L"No element root given to configure.");
}

void ZrClientFailureReporterConfigurator::reconfigure(ZrConfigElement* root) {
  deliver(root, Delivery::kReconfigure, L"No element root given to reconfigure.");
}

void ZrClientFailureReporterConfigurator::deliver(ZrConfigElement* root, Delivery delivery, const wchar_t* noRootText) {
  if (root == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, noRootText);
    return;
  }
  const ZrConfigElementPtr element = root->getChild(kReportElement, false);
  if (!element) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"No client failure report element given to configure.");
    return;
  }
  ZrMutexLock lock(m_lock);
  for (ZrClientFailureReporterConfigListener* listener : m_listeners) {
    if (delivery == Delivery::kConfigure) {
      listener->configure(element.get());
    } else {
      listener->reconfigure(element.get());
    }
  }
}

void ZrClientFailureReporterConfigurator::addListener(ZrClientFailureReporterConfigListener* listener) {
  if (listener == nullptr) return;
  ZrMutexLock lock(m_lock);
  m_listeners.insert(listener);
}

void ZrClientFailureReporterConfigurator::removeListener(ZrClientFailureReporterConfigListener* listener) {
  ZrMutexLock lock(m_lock);
  m_listeners.erase(listener);
}

void ZrClientFailureReporterConfigurator::start(const std::shared_ptr<ZrDatastoreSession>& session) {
  if (!session) return;
  // Asked before the lock is taken: the source takes the sync manager's
  // lock, which the sync manager's start holds while it connects here.
  const int32_t publicBucketId = m_publicBucketSource();
  {
    ZrMutexLock lock(m_lock);
    if (m_startCalled) return;
    m_startCalled = true;
    m_publicBucketId = publicBucketId;
    ZR_LOG(m_log, ZR_LOG_INFO, L"public bucket id " << m_publicBucketId);
    if (m_publicBucketId == kNoPublicBucket) {
      ZR_LOG(m_log, ZR_LOG_WARNING, L"configurator not started: public bucket not defined");
      return;
    }
    m_started = true;
    m_session = session;
  }
  // Results may arrive at once; their handler takes the mutex.
  m_query->open(session);
  ZR_LOG(m_log, ZR_LOG_INFO, L"configurator started");
}

bool ZrClientFailureReporterConfigurator::isStarted() {
  ZrMutexLock lock(m_lock);
  return m_started;
}

int32_t ZrClientFailureReporterConfigurator::getPublicBucketId() {
  ZrMutexLock lock(m_lock);
  return m_publicBucketId;
}

size_t ZrClientFailureReporterConfigurator::queryOpenCount() { return m_query->openCount(); }

std::unique_ptr<ZrQuery> ZrClientFailureReporterConfigurator::buildQuery(ZrDatastoreSession* session) {
  int32_t bucketId = 0;
  {
    ZrMutexLock lock(m_lock);
    bucketId = m_publicBucketId;
  }
  return ZrClientFailureStandingQuery::makeBucketQuery(session, bucketId, kQueryName, cfrc::kConfigTypePath, nullptr);
}

void ZrClientFailureReporterConfigurator::handleRecord(std::unique_ptr<ZrRecord> record) {
  std::unique_ptr<ZrDatastoreObject> object;
  if (record) {
    try {
      object = ZrDatastoreObject::createFromRecord(std::move(record));
    } catch (const ZrException&) {
      object.reset();
    }
  }
  if (!object) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Query response has no object.");
    return;
  }
  const auto* config = dynamic_cast<const ZrClientFailureReporterConfigObject*>(object.get());
  if (config == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"Query response has wrong type of object. " << object->getObjectType().getName());
    return;
  }
  if (config->getConfigXml().empty()) return;
  (void)applyServiceConfiguration(config->getConfigXml());
}

bool ZrClientFailureReporterConfigurator::applyServiceConfiguration(const std::wstring& xmlText) {
  if (xmlText.size() > ZrConfigManager::kMaxConfigurationTextLength) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR,
               L"configuration from the service refused: " << xmlText.size() << L" characters, more than "
                                                           << ZrConfigManager::kMaxConfigurationTextLength);
    return false;
  }
  zrInitXerces();
  // Parsed here, apart from the process's configuration: the text reaches
  // the reporters only.
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(xmlText);
  if (parser.getDocument() == nullptr || root == nullptr) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"configuration from the service refused: it does not parse");
    return false;
  }
  try {
    deliver(root, Delivery::kReconfigure, L"No element root given to reconfigure.");
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"configuration from the service not applied: " << e.text());
    return false;
  }
  return true;
}

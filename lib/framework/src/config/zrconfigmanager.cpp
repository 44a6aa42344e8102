#include "config/zrconfigmanager.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "config/zrconfigelement.h"
#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "config/zrxmlfileparser.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "zrxmlsupport.h"

// The XML library's names used here, one by one: the other files of a unity
// batch share this file's scope.
using XERCES_CPP_NAMESPACE::DOMDocument;
using XERCES_CPP_NAMESPACE::DOMElement;
using XERCES_CPP_NAMESPACE::DOMException;
using XERCES_CPP_NAMESPACE::DOMNode;
using XERCES_CPP_NAMESPACE::DOMNodeList;
using XERCES_CPP_NAMESPACE::SAXException;
using XERCES_CPP_NAMESPACE::XMLException;
using zr::xml::fromXml;
using zr::xml::toXml;

namespace {

ZrLogger* configManagerLog() {
  static ZrLogger* logger = zrGetLogger(L"framework.config_manager");
  return logger;
}

// Include passes a load may run (the deepest nesting of includes), and
// include elements it may expand in all: a file that includes itself must
// end in an error, not in a tree that grows without bound.
constexpr int kMaxIncludePasses = 32;
constexpr size_t kMaxIncludesPerLoad = 1000;

const XMLCh kIncludeTag[] = u"include";
const XMLCh kFileNameAttr[] = u"file_name";

// Sets a flag for the life of the object; clears it however the scope ends.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
  ~FlagScope() { m_flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& m_flag;
};

bool isInDocument(DOMNode* node) {
  while (node != nullptr && node->getNodeType() != DOMNode::DOCUMENT_NODE) node = node->getParentNode();
  return node != nullptr;
}

std::wstring joinPath(const std::wstring& directory, const std::wstring& name) {
  if (directory.empty()) return name;
  return directory.back() == L'/' ? directory + name : directory + L"/" + name;
}

bool configFileExists(const std::wstring& path) {
  struct stat st;
  return ::stat(zr::toSystemPath(path).c_str(), &st) == 0;
}

}  // namespace

ZrConfigManager* ZrConfigManager::instance() {
  // Never destroyed: listeners that are themselves process-wide singletons
  // unregister from it during exit, in any order.
  static ZrConfigManager* manager = new ZrConfigManager();
  return manager;
}

ZrConfigManager::ZrConfigManager() = default;

bool ZrConfigManager::addListener(ZrConfigListener* listener) {
  ZrRecursiveMutexLock guard(m_lock);
  // A listener made while a loaded file is being delivered is not added.
  if (m_notifying) return false;
  m_listeners.push_back(listener);
  return true;
}

void ZrConfigManager::removeListener(ZrConfigListener* listener) {
  ZrRecursiveMutexLock guard(m_lock);
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it != m_listeners.end()) m_listeners.erase(it);
}

void ZrConfigManager::setFileName(const std::wstring& fileName) {
  ZrMutexLock leaf(m_leafLock);
  m_fileName = fileName;
}

std::wstring ZrConfigManager::currentFileName() const {
  ZrMutexLock leaf(m_leafLock);
  return m_fileName;
}

ZrConfigElement* ZrConfigManager::getRootElement() {
  ZrRecursiveMutexLock guard(m_lock);
  return m_root;
}

void ZrConfigManager::loadConfiguration(const wchar_t* fileName, bool validate, bool reconfigure) {
  ZrRecursiveMutexLock guard(m_lock);
  if (fileName != nullptr) setFileName(fileName);
  m_root = parseMainFile();
  FlagScope notifying(m_notifying);
  deliver(validate, reconfigure);
}

ZrConfigElement* ZrConfigManager::parseMainFile() {
  ZrLogger* log = configManagerLog();
  m_root = nullptr;
  m_parser = std::make_shared<Parser>();
  try {
    ZrConfigElement* root = m_parser->parseFile(m_fileName);
    const size_t slash = m_fileName.rfind(L'/');
    m_configDirectory = slash == std::wstring::npos ? std::wstring() : m_fileName.substr(0, slash == 0 ? 1 : slash);
    if (m_parser->getDocument() == nullptr) {
      ZR_THROW(log, ZrConfigException(L"Unable to parse the configuration file " + m_fileName));
    }
    expandIncludes();
    return root;
  } catch (const ZrException&) {
    m_parser.reset();
    throw;
  } catch (const XMLException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces xml exception:" << fromXml(e.getMessage()));
  } catch (const DOMException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces dom exception:" << fromXml(e.getMessage()));
  } catch (const SAXException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces sax exception:" << fromXml(e.getMessage()));
  } catch (const std::exception& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces parsing threw generic exception:" << std::string(e.what()));
  } catch (...) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces parsing threw unexpected exception");
  }
  m_parser.reset();
  throw ZrConfigException(L"Unable to load the configuration file " + m_fileName);
}

void ZrConfigManager::expandIncludes() {
  m_includesExpanded = 0;
  for (int pass = 0; processIncludes(); ++pass) {
    if (pass + 1 >= kMaxIncludePasses) {
      ZR_THROW(configManagerLog(),
               ZrConfigException(L"Include elements nested too deeply (or including themselves) in " + m_fileName));
    }
  }
}

std::wstring ZrConfigManager::resolveIncludePath(const std::wstring& fileName) const {
  if (!fileName.empty() && fileName.front() == L'/') return fileName;
  return joinPath(m_configDirectory, fileName);
}

bool ZrConfigManager::processIncludes() {
  ZrRecursiveMutexLock guard(m_lock);
  ZrLogger* log = configManagerLog();
  DOMDocument* document = m_parser ? m_parser->getDocument() : nullptr;
  if (document == nullptr) return false;

  // The DOM list is live; work on a copy of it.
  DOMNodeList* list = document->getDocumentElement()->getElementsByTagName(kIncludeTag);
  std::vector<DOMElement*> includes;
  for (XMLSize_t i = 0; i < list->getLength(); ++i) includes.push_back(static_cast<DOMElement*>(list->item(i)));

  bool expanded = false;
  for (DOMElement* include : includes) {
    // An include inside one expanded earlier in this pass went with it.
    if (!isInDocument(include)) continue;
    // Without a usable name the include stays where it is.
    if (!include->hasAttribute(kFileNameAttr)) continue;
    std::wstring name = fromXml(include->getAttribute(kFileNameAttr));
    if (name.find(L"${") != std::wstring::npos) name = substituteProperties(name);
    if (name.find(L"${") != std::wstring::npos) continue;

    const std::wstring path = resolveIncludePath(name);
    if (++m_includesExpanded > kMaxIncludesPerLoad) {
      ZR_THROW(log, ZrConfigException(L"Too many include elements (a file including itself?) in " + m_fileName));
    }
    ZrXmlFileParser<ZrConfigElement> included;
    included.parseFile(path);
    if (included.getDocument() == nullptr) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces was unable to find config file:" << path);
      throw ZrConfigException(L"Unable to read the included configuration file " + path);
    }
    DOMNode* parent = include->getParentNode();
    if (parent == nullptr) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces was unable to append configuration file:" << path);
      throw ZrConfigException(L"Unable to splice the included configuration file " + path);
    }
    // Everything under the included root, text and comments too, goes after
    // what the parent already holds.
    for (DOMNode* child = included.getDocument()->getDocumentElement()->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
      parent->appendChild(document->importNode(child, true));
    }
    parent->removeChild(include);
    expanded = true;
  }
  return expanded;
}

std::wstring ZrConfigManager::substituteProperties(const std::wstring& text) {
  ZrMutexLock leaf(m_leafLock);
  std::wstring result = text;
  for (const auto& [name, value] : m_properties) {
    const std::wstring reference = L"${" + name + L"}";
    const size_t at = result.find(reference);
    if (at != std::wstring::npos) result.replace(at, reference.size(), value);
  }
  return result;
}

void ZrConfigManager::readProperties(const std::wstring& text) {
  ZrRecursiveMutexLock guard(m_lock);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    const std::wstring name = line.substr(0, eq);
    const std::wstring value = line.substr(eq + 1);
    {
      ZrMutexLock leaf(m_leafLock);
      m_properties[name] = value;
    }
    ZR_LOG(configManagerLog(), ZR_LOG_DEBUG2, L"read property " << name << L" = " << value);
  }
}

void ZrConfigManager::configureFromString(const std::wstring& xmlText) {
  ZrRecursiveMutexLock guard(m_lock);
  ZrLogger* log = configManagerLog();
  // Checked before the text is converted or parsed: parsing takes many times
  // the text's size in memory and time.
  if (xmlText.size() > kMaxConfigurationTextLength) {
    ZR_THROW(log, ZrConfigException(L"The configuration text received is " + std::to_wstring(xmlText.size()) +
                                    L" characters long, more than the " + std::to_wstring(kMaxConfigurationTextLength) +
                                    L" allowed; the current configuration stays in force"));
  }
  auto parser = std::make_shared<Parser>();
  ZrConfigElement* root = parser->parseString(xmlText);
  DOMDocument* document = parser->getDocument();
  if (document == nullptr) {
    ZR_THROW(log, ZrConfigException(L"The configuration text received could not be parsed; the current "
                                    L"configuration stays in force"));
  }
  // A configuration text from the service never names local files.
  DOMNodeList* list = document->getDocumentElement()->getElementsByTagName(kIncludeTag);
  std::vector<DOMElement*> includes;
  for (XMLSize_t i = 0; i < list->getLength(); ++i) includes.push_back(static_cast<DOMElement*>(list->item(i)));
  for (DOMElement* include : includes) {
    if (!isInDocument(include)) continue;
    ZR_LOG_LOC(log, ZR_LOG_WARNING,
               L"include element ignored in a configuration text: file_name=\""
                   << fromXml(include->getAttribute(kFileNameAttr)) << L"\"");
    include->getParentNode()->removeChild(include);
  }
  m_parser = parser;
  m_root = root;
  FlagScope fromService(m_deliveringServiceText);
  deliver(false, true);
}

void ZrConfigManager::deliver(bool validate, bool reconfigure) {
  // By index: a listener may register (or go away) during a re-configuration.
  for (size_t i = 0; i < m_listeners.size(); ++i) {
    ZrConfigListener* listener = m_listeners[i];
    if (validate) {
      for (const auto& validator : listener->m_validators) validator->validate(m_root);
    }
    if (reconfigure) {
      listener->reconfigure(m_root);
    } else {
      listener->configure(m_root);
    }
  }
}

std::wstring ZrConfigManager::loadDataDirectoryConfiguration(const std::wstring& dataDirectory) {
  ZrRecursiveMutexLock guard(m_lock);
  readProperties(L"DataDirectory=" + dataDirectory);
  for (const wchar_t* name : {L"sdk_override.conf", L"sdk.conf"}) {
    const std::wstring path = joinPath(dataDirectory, name);
    if (configFileExists(path)) {
      loadConfiguration(path.c_str(), false, false);
      return path;
    }
  }
  return std::wstring();
}

#include "config/zrconfigelement.h"

#include <xercesc/dom/DOMElement.hpp>

#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "log/zrlog.h"
#include "zrxmlsupport.h"

using zr::xml::fromXml;
using zr::xml::toXml;

namespace {

ZrLogger* elementLogger() {
  static ZrLogger* logger = zrGetLogger(L"ConfigElement.Logger");
  return logger;
}

}  // namespace

ZrConfigElement::ZrConfigElement(const ZrConfigElement* other)
    : ZrXercesElement<ZrConfigElement>(other != nullptr ? other->getElement() : nullptr) {}

ZrRecursiveMutex& ZrConfigElement::elementLock() {
  static ZrRecursiveMutex lock;
  return lock;
}

std::wstring ZrConfigElement::getAttribute(const std::wstring& name, bool required, const wchar_t* defaultValue) {
  ZrRecursiveMutexLock guard(elementLock());
  DomElement* element = getElement();
  const std::u16string xmlName = toXml(name);
  const bool present = element != nullptr && element->hasAttribute(xmlName.c_str());
  std::wstring value = present ? fromXml(element->getAttribute(xmlName.c_str())) : std::wstring();
  // A required attribute that is present but empty is missing too.
  if (required && value.empty()) {
    throwError(L"element: " + getTagName() + L", required attribute not found: " + name);
  }
  if (present) {
    if (value.find(L"${") != std::wstring::npos) {
      // Later reads see the substituted text.
      setAttribute(name, ZrConfigManager::instance()->substituteProperties(value));
      value = fromXml(element->getAttribute(xmlName.c_str()));
    }
    return value;
  }
  return defaultValue != nullptr ? std::wstring(defaultValue) : std::wstring();
}

void ZrConfigElement::throwError(const std::wstring& message) {
  ZR_THROW(elementLogger(), ZrConfigElementException::withFileContext(message));
}

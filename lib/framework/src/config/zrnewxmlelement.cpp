#include "config/zrnewxmlelement.h"

#include <xercesc/dom/DOMElement.hpp>

#include "config/zrconfigelementexception.h"
#include "log/zrlog.h"
#include "zrxmlsupport.h"

using zr::xml::fromXml;
using zr::xml::toXml;

namespace {

ZrLogger* newXmlLogger() {
  static ZrLogger* logger = zrGetLogger(L"framework.config_manager");
  return logger;
}

}  // namespace

ZrRecursiveMutex& ZrNewXmlElement::elementLock() {
  static ZrRecursiveMutex lock;
  return lock;
}

std::wstring ZrNewXmlElement::getAttribute(const std::wstring& name, bool required, const wchar_t* defaultValue) {
  ZrRecursiveMutexLock guard(elementLock());
  DomElement* element = getElement();
  const std::u16string xmlName = toXml(name);
  if (element != nullptr && element->hasAttribute(xmlName.c_str())) {
    return fromXml(element->getAttribute(xmlName.c_str()));
  }
  if (required) throwError(L"element: " + getTagName() + L", required attribute not found: " + name);
  return defaultValue != nullptr ? std::wstring(defaultValue) : std::wstring();
}

void ZrNewXmlElement::throwError(const std::wstring& message) {
  ZR_THROW(newXmlLogger(), ZrConfigElementException::withFileContext(message));
}

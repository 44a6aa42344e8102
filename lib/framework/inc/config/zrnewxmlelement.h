#pragma once
// ZrNewXmlElement: an element of an XML document that is not configuration
// (the self-update description, for instance). It reads like ZrConfigElement
// except that attribute values are returned exactly as they stand: never
// substituted, and an attribute that is present but empty is returned empty.
// Errors throw ZrConfigElementException in its file-context form.
//
// Thread safety: reads take a process-wide recursive lock of this class,
// separate from the configuration elements' lock (recursive for the same
// reason: the typed reads call getAttribute holding it).

#include <memory>
#include <string>

#include "config/zrxerceselement.h"
#include "platform/zrmutex.h"

class ZrNewXmlElement;
using ZrNewXmlElementPtr = std::shared_ptr<ZrNewXmlElement>;

class ZrNewXmlElement : public ZrXercesElement<ZrNewXmlElement> {
 public:
  ZrNewXmlElement() = default;
  explicit ZrNewXmlElement(DomElement* element) : ZrXercesElement<ZrNewXmlElement>(element) {}

  std::wstring getAttribute(const std::wstring& name, bool required, const wchar_t* defaultValue = nullptr) override;
  [[noreturn]] void throwError(const std::wstring& message) override;

  static ZrRecursiveMutex& elementLock();
};

extern template class ZrXercesElement<ZrNewXmlElement>;

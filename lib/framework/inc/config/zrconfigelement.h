#pragma once
// ZrConfigElement: one element of the core's parsed configuration, through
// which a component reads its settings. Attribute texts that hold property
// references ("${Name}") are substituted from the configuration manager's
// property table when read, and the substituted text is written back into
// the tree so later reads see it. Errors throw ZrConfigElementException in
// its file-context form.
//
// Thread safety: every read takes one process-wide recursive lock shared by
// all ZrConfigElement objects (elementLock). When both are needed, the
// configuration manager's lock is taken before the element lock, never after.
// The lock is recursive: getIntAttribute, getBoolAttribute and
// getChildByAttribute hold it while they call getAttribute, and a reader
// may hold it across several reads (zrconfiguserloader).

#include <memory>
#include <string>

#include "config/zrxerceselement.h"
#include "platform/zrmutex.h"

class ZrConfigElement;
using ZrConfigElementPtr = std::shared_ptr<ZrConfigElement>;

class ZrConfigElement : public ZrXercesElement<ZrConfigElement> {
 public:
  // Wraps the same DOM element as other; wraps nothing when other is null.
  explicit ZrConfigElement(const ZrConfigElement* other = nullptr);
  // Wraps a DOM element of a tree owned elsewhere.
  explicit ZrConfigElement(DomElement* element) : ZrXercesElement<ZrConfigElement>(element) {}

  std::wstring getAttribute(const std::wstring& name, bool required, const wchar_t* defaultValue = nullptr) override;
  [[noreturn]] void throwError(const std::wstring& message) override;

  static ZrRecursiveMutex& elementLock();
};

extern template class ZrXercesElement<ZrConfigElement>;

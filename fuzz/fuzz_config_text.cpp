// Hands arbitrary bytes (UTF-8, malformed sequences kept as U+FFFD) to the
// configuration manager as a configuration text from the service. A text
// that does not parse must be refused with the configuration exception and
// leave the current tree in place; one that parses is delivered to a
// listener that walks the whole tree through the element interface and
// checks each read against the DOM beneath it: attributes (substituted from
// a fixed property table), numbers and booleans, text, children by name and
// by path, children by attribute, and required reads of what is missing.
// The only exceptions of the walk are the ones the element promises for a
// missing or malformed setting; any other failure ends the run.
//
// Texts that name the log manager's element are skipped: applying it would
// change the process's logging and keep a logger for every name it holds,
// so it is left to the log manager's own tests. The listener and the
// property table are made once, and each delivered text replaces the tree
// of the one before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfiglistener.h"
#include "config/zrconfigmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogmanager.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"
#include "zrfuzzlogging.h"

using XERCES_CPP_NAMESPACE::DOMAttr;
using XERCES_CPP_NAMESPACE::DOMElement;
using XERCES_CPP_NAMESPACE::DOMNamedNodeMap;
using XERCES_CPP_NAMESPACE::MemoryManager;
using XERCES_CPP_NAMESPACE::OutOfMemoryException;
using XERCES_CPP_NAMESPACE::XMLPlatformUtils;

namespace {

// Blocks at least this large are kept for reuse, and at most this many.
constexpr XMLSize_t kReusedBlockSize = XMLSize_t{64} << 10;
constexpr size_t kMaxReusedBlocks = 4;

// Bounds on one walk, so a wide or deep tree costs time in proportion to its
// text rather than to the product of its widths.
constexpr int kMaxDepth = 48;
constexpr int kMaxElements = 100;
constexpr int kMaxRefusals = 6;
constexpr int32_t kIntDefault = 77;

void check(bool ok) {
  if (!ok) std::abort();
}

// The XML library's memory manager for this run. Every parse makes a reader
// of some 160 KB; under the address sanitizer a block that large is mapped
// and unmapped each time, which costs more than the parse itself. The
// few large blocks are kept and handed out again; the rest goes to the
// ordinary allocator, as the library's own manager does. The library's
// code is not instrumented, so reusing its reader buffers hides nothing the
// sanitizer would see.
class ReusingMemoryManager : public MemoryManager {
 public:
  MemoryManager* getExceptionMemoryManager() override { return this; }

  void* allocate(XMLSize_t size) override {
    ZrMutexLock guard(m_lock);
    if (size >= kReusedBlockSize) {
      for (size_t i = 0; i < m_free.size(); ++i) {
        if (m_free[i].second != size) continue;
        const std::pair<void*, XMLSize_t> block = m_free[i];
        m_free.erase(m_free.begin() + static_cast<std::ptrdiff_t>(i));
        m_large.push_back(block);
        return block.first;
      }
    }
    void* p = ::operator new(size, std::nothrow);
    if (p == nullptr) throw OutOfMemoryException();
    if (size >= kReusedBlockSize) m_large.emplace_back(p, size);
    return p;
  }

  void deallocate(void* p) override {
    ZrMutexLock guard(m_lock);
    for (size_t i = 0; i < m_large.size(); ++i) {
      if (m_large[i].first != p) continue;
      const std::pair<void*, XMLSize_t> block = m_large[i];
      m_large.erase(m_large.begin() + static_cast<std::ptrdiff_t>(i));
      if (m_free.size() < kMaxReusedBlocks) {
        m_free.push_back(block);
        return;
      }
      break;
    }
    ::operator delete(p);
  }

 private:
  ZrMutex m_lock;
  std::vector<std::pair<void*, XMLSize_t>> m_large;  // handed out
  std::vector<std::pair<void*, XMLSize_t>> m_free;   // kept for reuse
};

// Starts the XML library with the reusing manager before any other static
// initialiser of the program can, with the locale zrInitXerces asks for;
// its own start then finds the library running.
struct XmlLibraryStart {
  XmlLibraryStart() {
    static ReusingMemoryManager* const manager = new ReusingMemoryManager();
    try {
      XMLPlatformUtils::Initialize("en_US", nullptr, nullptr, manager);
    } catch (...) {
      XMLPlatformUtils::Initialize(XERCES_CPP_NAMESPACE::XMLUni::fgXercescDefaultLocale, nullptr, nullptr, manager);
    }
  }
};
[[maybe_unused]] __attribute__((init_priority(101))) const XmlLibraryStart s_xmlLibraryStart;

std::wstring fromXml(const XMLCh* text) {
  return text == nullptr ? std::wstring() : zr::fromUtf16(std::u16string_view(text));
}

bool isAsciiSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// The number a whole text stands for as a decimal 32-bit integer (leading
// white space and a sign allowed, nothing after the digits); false when it
// is not one.
bool wholeInt32(const std::wstring& text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && isAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    magnitude = magnitude * 10 + (text[i] - L'0');
    if (magnitude > (int64_t{1} << 31)) return false;
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT32_MAX) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

template <typename F>
bool throwsElementError(F&& read) {
  try {
    read();
  } catch (const ZrConfigElementException&) {
    return true;
  }
  return false;
}

class TreeWalker {
 public:
  explicit TreeWalker(ZrConfigManager* manager) : m_manager(manager) {}

  void walk(ZrConfigElement& element, int depth) {
    if (depth > kMaxDepth || ++m_elements > kMaxElements) return;
    DOMElement* dom = element.getElement();
    check(dom != nullptr);
    check(element.getTagName() == fromXml(dom->getTagName()));
    // Include elements below the root never reach a listener, nor does a
    // document with a DOCTYPE.
    if (depth > 0) check(element.getTagName() != L"include");
    if (depth == 0) check(dom->getOwnerDocument()->getDoctype() == nullptr);
    checkAttributes(element, dom);
    (void)element.getText();
    if (depth == 0) checkAbsent(element);
    checkChildren(element, dom, depth);
  }

 private:
  void checkAttributes(ZrConfigElement& element, DOMElement* dom) {
    DOMNamedNodeMap* attributes = dom->getAttributes();
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
      auto* attr = static_cast<DOMAttr*>(attributes->item(i));
      pairs.emplace_back(fromXml(attr->getName()), fromXml(attr->getValue()));
    }
    for (const auto& pair : pairs) {
      const std::wstring& name = pair.first;
      const std::wstring& raw = pair.second;
      const bool refers = raw.find(L"${") != std::wstring::npos;
      const std::wstring expected = refers ? m_manager->substituteProperties(raw) : raw;
      const std::wstring value = element.getAttribute(name, false, L"default");
      check(value == expected);
      // The substituted text was written back.
      check(fromXml(dom->getAttribute(zr::toUtf16(name).c_str())) == expected);
      if (refers || expected.find(L"${") != std::wstring::npos) {
        // A second read substitutes again; only its failures are checked.
        (void)throwsElementError([&] { element.getAttribute(name, true); });
        continue;
      }
      check(throwsElementError([&] { element.getAttribute(name, true); }) == value.empty());

      int32_t number = 0;
      const bool isNumber = wholeInt32(value, number);
      if (value.empty() || isNumber || mayRefuse()) {
        int32_t read = 0;
        const bool refused = throwsElementError([&] { read = element.getIntAttribute(name, false, kIntDefault); });
        if (value.empty()) {
          check(!refused && read == kIntDefault);
        } else {
          check(refused == !isNumber);
          if (isNumber) check(read == number);
        }
      }

      const bool isBool = value.empty() || value == L"true" || value == L"false";
      if (isBool || mayRefuse()) {
        bool flag = false;
        const bool refused = throwsElementError([&] { flag = element.getBoolAttribute(name, false, true); });
        check(refused == !isBool);
        if (isBool) check(flag == (value != L"false"));
      }
    }
  }

  // Whether one more refused read may be checked: each costs an exception,
  // which is many times the read, so a walk checks a few of them.
  bool mayRefuse() { return m_refusalsLeft-- > 0; }

  // What is absent gives the default, or the element's error when required
  // (read on the root only: it does not depend on the element).
  static void checkAbsent(ZrConfigElement& element) {
    check(element.getAttribute(L"fuzz:absent", false, L"d") == L"d");
    check(element.getIntAttribute(L"fuzz:absent", false, kIntDefault) == kIntDefault);
    check(element.getBoolAttribute(L"fuzz:absent", false, true));
    check(throwsElementError([&] { element.getIntAttribute(L"fuzz:absent", true, 0); }));
    std::vector<ZrConfigElementPtr> got;
    element.getChildren(got, L"fuzz:missing", false);
    check(got.empty());
    check(element.getChild(L"fuzz:missing/x", false) == nullptr);
    check(throwsElementError([&] { element.getChildByAttribute(L"fuzz:missing", L"a", L"b"); }));
  }

  // The child elements of dom named name, in document order.
  static std::vector<DOMElement*> domChildren(DOMElement* dom, const std::wstring& name) {
    std::vector<DOMElement*> out;
    if (dom == nullptr) return out;
    const std::u16string xmlName = zr::toUtf16(name);
    for (DOMElement* c = dom->getFirstElementChild(); c != nullptr; c = c->getNextElementSibling()) {
      if (xmlName == c->getTagName()) out.push_back(c);
    }
    return out;
  }

  static void checkSame(const std::vector<ZrConfigElementPtr>& got, const std::vector<DOMElement*>& expected) {
    check(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); ++i) check(got[i] && got[i]->getElement() == expected[i]);
  }

  void checkChildren(ZrConfigElement& element, DOMElement* dom, int depth) {
    std::vector<std::wstring> names;
    for (DOMElement* c = dom->getFirstElementChild(); c != nullptr; c = c->getNextElementSibling()) {
      const std::wstring name = fromXml(c->getTagName());
      bool seen = false;
      for (const std::wstring& n : names) seen = seen || n == name;
      if (!seen && names.size() < 8) names.push_back(name);
    }
    std::vector<ZrConfigElementPtr> got;
    for (const std::wstring& name : names) {
      const std::vector<DOMElement*> expected = domChildren(dom, name);
      element.getChildren(got, name, true);
      checkSame(got, expected);
      ZrConfigElementPtr first = element.getChild(name, false);
      check(first && first->getElement() == expected.front());

      // One level further down by path, with empty segments skipped.
      DOMElement* firstDom = expected.front();
      for (DOMElement* g = firstDom->getFirstElementChild(); g != nullptr; g = g->getNextElementSibling()) {
        const std::wstring grandName = fromXml(g->getTagName());
        const std::vector<DOMElement*> grand = domChildren(firstDom, grandName);
        const std::wstring path = name + L"/" + grandName;
        element.getChildren(got, path, false);
        if (path.size() > 255) {
          check(got.empty());
        } else {
          checkSame(got, grand);
          element.getChildren(got, L"/" + name + L"//" + grandName, false);
          if (path.size() + 2 <= 255) checkSame(got, grand);
        }
        break;  // the first grandchild's name is enough
      }

      // By attribute: the first child whose attribute has the value.
      DOMNamedNodeMap* attributes = firstDom->getAttributes();
      if (attributes->getLength() > 0) {
        auto* attr = static_cast<DOMAttr*>(attributes->item(0));
        const std::wstring attrName = fromXml(attr->getName());
        const std::wstring attrValue = fromXml(attr->getValue());
        if (attrValue.find(L"${") == std::wstring::npos) {
          ZrConfigElementPtr match = element.getChildByAttribute(name, attrName, attrValue);
          check(match && match->getElement() == firstDom);
        }
      }
    }

    for (const std::wstring& name : names) {
      element.getChildren(got, name, false);
      for (const ZrConfigElementPtr& child : got) walk(*child, depth + 1);
    }
  }

  ZrConfigManager* m_manager;
  int m_elements = 0;
  int m_refusalsLeft = kMaxRefusals;
};

class WalkingListener : public ZrConfigListener {
 public:
  WalkingListener() : ZrConfigListener(L"FuzzTreeWalker", true) {}

  // A text from the service always arrives as a re-configuration.
  void configure(ZrConfigElement*) override { std::abort(); }

  void reconfigure(ZrConfigElement* root) override {
    ZrConfigManager* manager = ZrConfigManager::instance();
    ++deliveries;
    check(manager->isDeliveringServiceText());
    check(root != nullptr && root == manager->getRootElement());
    try {
      TreeWalker walker(manager);
      walker.walk(*root, 0);
    } catch (const ZrException&) {
      std::abort();  // every expected failure was caught where it was made
    }
  }

  int deliveries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static WalkingListener* const listener = [] {
    zrfuzz::logEverythingNowhere();
    ZrConfigManager::instance()->readProperties(
        L"FuzzDir=/data/${FuzzUser}\nFuzzUser=ana\nFuzzEmpty=\n"
        L"FuzzLoop=${FuzzLoop}\nFuzzWide=\u20AC\U0001F600");
    return new WalkingListener();  // lives for the whole run, like a component
  }();
  if (size > 65536) return 0;
  const std::wstring text = zr::utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.find(L"log_manager") != std::wstring::npos) return 0;

  ZrConfigManager* manager = ZrConfigManager::instance();
  ZrConfigElement* const before = manager->getRootElement();
  const std::wstring rootNameBefore = before ? before->getTagName() : std::wstring();
  const int deliveriesBefore = listener->deliveries;
  try {
    manager->configureFromString(text);
  } catch (const ZrConfigException&) {
    // Refused: nothing delivered, and the previous tree stays readable.
    check(listener->deliveries == deliveriesBefore);
    check(manager->getRootElement() == before);
    if (before != nullptr) check(before->getTagName() == rootNameBefore);
    return 0;
  }
  check(listener->deliveries == deliveriesBefore + 1);
  check(!manager->isDeliveringServiceText());
  return 0;
}

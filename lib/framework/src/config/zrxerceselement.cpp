#include "config/zrxerceselement.h"

#include <cstdlib>
#include <sstream>

#include <xercesc/dom/DOM.hpp>

#include "config/zrconfigelement.h"
#include "config/zrnewxmlelement.h"
#include "config/zrxmlfileparser.h"
#include "zrxmlsupport.h"

// The XML library's names used here, one by one: the other files of a unity
// batch share this file's scope.
using XERCES_CPP_NAMESPACE::DOMDocument;
using XERCES_CPP_NAMESPACE::DOMElement;
using XERCES_CPP_NAMESPACE::DOMImplementation;
using XERCES_CPP_NAMESPACE::DOMImplementationRegistry;
using zr::xml::fromXml;
using zr::xml::toXml;

namespace {

// Paths with a "/" longer than this find nothing.
constexpr size_t kMaxChildPath = 255;

// Calls throwError, which never returns (the compiler does not rely on the
// attribute of a virtual call, so the contract is stated here).
template <typename E>
[[noreturn]] void fail(E& element, const std::wstring& message) {
  element.throwError(message);
  std::abort();
}

DOMElement* firstChildElementNamed(DOMElement* parent, const std::u16string& name) {
  for (DOMElement* c = parent->getFirstElementChild(); c != nullptr; c = c->getNextElementSibling()) {
    if (name == c->getTagName()) return c;
  }
  return nullptr;
}

}  // namespace

template <typename T>
ZrXercesElement<T>::~ZrXercesElement() {
  releaseOwnedDocument();
}

template <typename T>
void ZrXercesElement<T>::releaseOwnedDocument() {
  if (m_ownedDocument != nullptr) {
    m_ownedDocument->release();
    m_ownedDocument = nullptr;
  }
}

template <typename T>
typename ZrXercesElement<T>::Ptr ZrXercesElement<T>::getChildByAttribute(const std::wstring& childName,
                                                                         const std::wstring& attrName,
                                                                         const std::wstring& value) {
  ZrRecursiveMutexLock guard(T::elementLock());
  std::vector<Ptr> children;
  getChildren(children, childName, true);
  for (const Ptr& child : children) {
    if (child->getAttribute(attrName, false, nullptr) == value) return child;
  }
  return nullptr;
}

template <typename T>
int32_t ZrXercesElement<T>::getIntAttribute(const std::wstring& name, bool required, int32_t defaultValue) {
  ZrRecursiveMutexLock guard(T::elementLock());
  const std::wstring text = getAttribute(name, required, nullptr);
  if (text.empty()) return defaultValue;
  std::wistringstream in(text);
  int32_t value = 0;
  in >> value;
  // The whole text must be the number: trailing characters or blanks and
  // out-of-range values are invalid.
  if (in.fail() || !in.eof()) {
    throwInvalidValue(name, text);
    std::abort();  // throwInvalidValue never returns
  }
  return value;
}

template <typename T>
bool ZrXercesElement<T>::getBoolAttribute(const std::wstring& name, bool required, bool defaultValue) {
  ZrRecursiveMutexLock guard(T::elementLock());
  const std::wstring text = getAttribute(name, required, nullptr);
  if (text.empty()) return defaultValue;
  if (text == L"true") return true;
  if (text == L"false") return false;
  fail(*this, L"Boolean value required: " + name + L"=\"" + text + L"\"");
}

template <typename T>
const std::wstring& ZrXercesElement<T>::getText() {
  if (m_text.empty() && m_element != nullptr) {
    // Reading the text content allocates from the document's pool, which is
    // not safe alongside other threads' reads of the same tree.
    ZrRecursiveMutexLock guard(T::elementLock());
    m_text = fromXml(m_element->getTextContent());
  }
  return m_text;
}

template <typename T>
typename ZrXercesElement<T>::Ptr ZrXercesElement<T>::getChild(const std::wstring& path, bool required) {
  std::vector<Ptr> children;
  getChildren(children, path, required);
  return children.empty() ? nullptr : children.front();
}

template <typename T>
void ZrXercesElement<T>::getChildren(std::vector<Ptr>& out, const std::wstring& path, bool required) {
  ZrRecursiveMutexLock guard(T::elementLock());
  out.clear();
  DOMElement* parent = m_element;
  std::wstring name = path;
  const size_t lastSlash = path.rfind(L'/');
  if (lastSlash != std::wstring::npos) {
    name = path.substr(lastSlash + 1);
    if (path.size() > kMaxChildPath) parent = nullptr;
    // Walk every segment but the last, skipping empty segments.
    size_t start = 0;
    while (parent != nullptr && start < lastSlash) {
      size_t end = path.find(L'/', start);
      if (end > lastSlash) end = lastSlash;
      if (end > start) parent = firstChildElementNamed(parent, toXml(path.substr(start, end - start)));
      start = end + 1;
    }
  }
  if (parent != nullptr) {
    const std::u16string xmlName = toXml(name);
    for (DOMElement* c = parent->getFirstElementChild(); c != nullptr; c = c->getNextElementSibling()) {
      if (xmlName == c->getTagName()) out.push_back(std::make_shared<T>(c));
    }
  }
  if (required && out.empty()) fail(*this, L"Error, required element not found:" + path);
}

template <typename T>
void ZrXercesElement<T>::appendChild(T& child) {
  DOMElement* node = child.getElement();
  if (m_element == nullptr || node == nullptr) fail(*this, L"cannot append: element is empty");
  DOMDocument* ownDocument = m_element->getOwnerDocument();
  if (node->getOwnerDocument() != ownDocument) {
    m_element->appendChild(ownDocument->importNode(node, true));
  } else {
    m_element->appendChild(node);
  }
}

template <typename T>
void ZrXercesElement<T>::setAttribute(const std::wstring& name, const std::wstring& value) {
  if (m_element == nullptr) fail(*this, L"cannot set attribute " + name + L": element is empty");
  m_element->setAttribute(toXml(name).c_str(), toXml(value).c_str());
}

template <typename T>
void ZrXercesElement<T>::setElement(DomElement* element) {
  releaseOwnedDocument();
  m_element = element;
  m_text.clear();
}

template <typename T>
typename ZrXercesElement<T>::DomElement* ZrXercesElement<T>::getElement() const {
  return m_element;
}

template <typename T>
void ZrXercesElement<T>::throwInvalidValue(const std::wstring& name, const std::wstring& value) {
  fail(*this, L"Invalid " + name + L" value " + value + L"\n");
}

template <typename T>
std::wstring ZrXercesElement<T>::getTagName() const {
  return m_element == nullptr ? std::wstring() : fromXml(m_element->getTagName());
}

template <typename T>
typename ZrXercesElement<T>::Ptr ZrXercesElement<T>::createDocument(const std::wstring& rootName) {
  zrInitXerces();
  static const XMLCh kCore[] = u"Core";
  DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(kCore);
  DOMDocument* doc = impl->createDocument(nullptr, toXml(rootName).c_str(), nullptr);
  auto element = std::make_shared<T>(doc->getDocumentElement());
  static_cast<ZrXercesElement<T>*>(element.get())->m_ownedDocument = doc;
  return element;
}

template class ZrXercesElement<ZrConfigElement>;
template class ZrXercesElement<ZrNewXmlElement>;

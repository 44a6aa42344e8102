#pragma once
// ZrXercesElement<T>: the element wrapper shared by configuration elements
// (ZrConfigElement) and plain XML elements (ZrNewXmlElement). It wraps one
// Xerces DOM element and reads it: attributes as text, 32-bit integers and
// booleans with "required" and default semantics, the text content, and
// child elements by name or by a slash-separated path ("a/b/c").
//
// T is the concrete class. It supplies getAttribute (slot 2), throwError and
// a static elementLock(): a process-wide recursive mutex that serialises the
// reads of every element of that class (the DOM is not safe for concurrent
// use). Attribute reads, child lookups and getText run under that lock;
// appendChild, setAttribute and setElement do not and are meant for the one
// thread that builds a tree.
//
// An element normally does not own its document: elements made by a parser or
// handed out by getChild/getChildren are valid only while the parser that
// produced the tree lives. An element made by createDocument owns its
// document and releases it when destroyed or re-pointed by setElement.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
class DOMDocument;
XERCES_CPP_NAMESPACE_END

template <typename T>
class ZrXercesElement {
 public:
  using Ptr = std::shared_ptr<T>;
  using DomElement = XERCES_CPP_NAMESPACE_QUALIFIER DOMElement;
  using DomDocument = XERCES_CPP_NAMESPACE_QUALIFIER DOMDocument;

  ZrXercesElement(const ZrXercesElement&) = delete;
  ZrXercesElement& operator=(const ZrXercesElement&) = delete;
  virtual ~ZrXercesElement();

  // The first child named childName whose attribute attrName equals value
  // exactly; null when none does. A missing childName throws (required).
  virtual Ptr getChildByAttribute(const std::wstring& childName, const std::wstring& attrName,
                                  const std::wstring& value);
  // The attribute's text. A missing (or empty) required attribute throws;
  // an absent optional one gives the default (or the empty text).
  virtual std::wstring getAttribute(const std::wstring& name, bool required, const wchar_t* defaultValue = nullptr) = 0;
  // The attribute as a decimal 32-bit number; empty gives the default, any
  // other text that is not wholly such a number throws.
  virtual int32_t getIntAttribute(const std::wstring& name, bool required, int32_t defaultValue);
  // "true" or "false" exactly; empty gives the default, anything else throws.
  virtual bool getBoolAttribute(const std::wstring& name, bool required, bool defaultValue);
  // The concatenated text of all descendants, cached on first use.
  virtual const std::wstring& getText();
  // The first element of getChildren, or null.
  virtual Ptr getChild(const std::wstring& path, bool required);
  // The child elements named by the last segment of the path (document order)
  // under the element the earlier segments lead to; required and none found
  // throws "Error, required element not found:<path>".
  virtual void getChildren(std::vector<Ptr>& out, const std::wstring& path, bool required);
  // Appends the other element's node as this element's last child (a deep
  // copy when it belongs to another document).
  virtual void appendChild(T& child);
  virtual void setAttribute(const std::wstring& name, const std::wstring& value);
  // Releases an owned document, then wraps the given element (may be null).
  virtual void setElement(DomElement* element);
  virtual DomElement* getElement() const;
  // Throws T's exception with the message; never returns.
  [[noreturn]] virtual void throwError(const std::wstring& message) = 0;
  // throwError with "Invalid <name> value <value>" and a line feed.
  [[noreturn]] virtual void throwInvalidValue(const std::wstring& name, const std::wstring& value);

  // The element's tag name; empty when the wrapper holds no element.
  std::wstring getTagName() const;
  // A new document whose root element is named rootName; the returned
  // element wraps that root and owns the document.
  static Ptr createDocument(const std::wstring& rootName);

 protected:
  ZrXercesElement() = default;
  explicit ZrXercesElement(DomElement* element) : m_element(element) {}

 private:
  void releaseOwnedDocument();

  std::wstring m_text;
  DomElement* m_element = nullptr;
  DomDocument* m_ownedDocument = nullptr;
};

#pragma once
// ZrXmlFileParser<T>: parses one XML file or in-memory text into a DOM tree
// and wraps its document element in a T (ZrConfigElement or
// ZrNewXmlElement). The tree belongs to the parser: the root and every
// element read from it are valid only while the parser lives and until the
// next successful parse replaces the tree.
//
// The parser does not validate and processes neither namespaces nor schemas.
// Documents are treated as data: a DOCTYPE is refused and no external DTD or
// entity is ever fetched. Parse errors are logged ("framework.file_parser"),
// never thrown; after a failed parse the root and the document keep their
// previous values (nothing and null for a new parser), so callers test
// getDocument(), not the returned pointer.
//
// One parser is used by one thread at a time; share it by shared pointer.

#include <memory>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "config/zrconfigelement.h"
#include "config/zrnewxmlelement.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class XercesDOMParser;
class HandlerBase;
XERCES_CPP_NAMESPACE_END

// Initialises the XML library once per process (locale "en_US", else the
// library's default). Thread-safe; the library is never terminated, so
// elements may outlive any caller. Every user of the library calls it first.
void zrInitXerces();

// Initialises the XML library unless that was done already, from a static
// initialiser before main (so no thread exists yet). A failure prints
// "Xerces failed to initialize" on standard output and start-up goes on.
void initializeXmlLibrary();

template <typename T>
class ZrXmlFileParser {
 public:
  using DomDocument = XERCES_CPP_NAMESPACE_QUALIFIER DOMDocument;

  ZrXmlFileParser();
  ZrXmlFileParser(const ZrXmlFileParser&) = delete;
  ZrXmlFileParser& operator=(const ZrXmlFileParser&) = delete;
  ~ZrXmlFileParser();

  // Parses the file at a native path; returns the root element.
  T* parseFile(const std::wstring& fileName);
  // Parses an XML text (buffer identifier "Config String"); returns the root.
  T* parseString(const std::wstring& xmlText);

  // The parsed document, or null when no parse has succeeded.
  DomDocument* getDocument() const { return m_document; }
  T* getRoot() { return &m_root; }
  // The last file given to parseFile.
  const std::wstring& getFileName() const { return m_fileName; }

 private:
  using DomParser = XERCES_CPP_NAMESPACE_QUALIFIER XercesDOMParser;
  using ErrorHandler = XERCES_CPP_NAMESPACE_QUALIFIER HandlerBase;

  T* adopt(std::unique_ptr<DomParser> parser, std::unique_ptr<ErrorHandler> handler);

  std::wstring m_fileName;
  T m_root;
  DomDocument* m_document = nullptr;
  std::unique_ptr<DomParser> m_parser;
  std::unique_ptr<ErrorHandler> m_errorHandler;
};

extern template class ZrXmlFileParser<ZrConfigElement>;
extern template class ZrXmlFileParser<ZrNewXmlElement>;

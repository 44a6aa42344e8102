#include "config/zrxmlfileparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/RuntimeException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "config/zrconfigelement.h"
#include "config/zrnewxmlelement.h"
#include "log/zrlog.h"
#include "zrxmlsupport.h"

// The XML library's names used here, one by one: the other files of a unity
// batch share this file's scope.
using XERCES_CPP_NAMESPACE::BinInputStream;
using XERCES_CPP_NAMESPACE::DOMDocument;
using XERCES_CPP_NAMESPACE::DOMException;
using XERCES_CPP_NAMESPACE::EntityResolver;
using XERCES_CPP_NAMESPACE::ErrorHandler;
using XERCES_CPP_NAMESPACE::HandlerBase;
using XERCES_CPP_NAMESPACE::InputSource;
using XERCES_CPP_NAMESPACE::MemBufInputSource;
using XERCES_CPP_NAMESPACE::RuntimeException;
using XERCES_CPP_NAMESPACE::SAXException;
using XERCES_CPP_NAMESPACE::XercesDOMParser;
using XERCES_CPP_NAMESPACE::XMLException;
using XERCES_CPP_NAMESPACE::XMLExcepts;
using XERCES_CPP_NAMESPACE::XMLPlatformUtils;
using XERCES_CPP_NAMESPACE::XMLScanner;
using XERCES_CPP_NAMESPACE::XMLUni;
using zr::xml::fromXml;
using zr::xml::toXml;

namespace {

ZrLogger* parserLogger() {
  static ZrLogger* logger = zrGetLogger(L"framework.file_parser");
  return logger;
}

constexpr const wchar_t* kStringBufferId = L"Config String";

// Reads an open file descriptor; closes it when destroyed.
class FdInputStream : public BinInputStream {
 public:
  FdInputStream(int fd, std::u16string systemId) : m_fd(fd), m_systemId(std::move(systemId)) {}
  ~FdInputStream() override { ::close(m_fd); }

  XMLFilePos curPos() const override { return m_pos; }

  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
    ssize_t n;
    do {
      n = ::read(m_fd, toFill, maxToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw RuntimeException(__FILE__, __LINE__, XMLExcepts::File_CouldNotReadFromFile, m_systemId.c_str());
    m_pos += static_cast<XMLFilePos>(n);
    return static_cast<XMLSize_t>(n);
  }

  const XMLCh* getContentType() const override { return nullptr; }

 private:
  int m_fd;
  std::u16string m_systemId;
  XMLFilePos m_pos = 0;
};

// A local file opened by its native (UTF-8) path, whatever the process
// locale; the library's own file source would convert the name through the
// locale's code page.
class LocalPathInputSource : public InputSource {
 public:
  explicit LocalPathInputSource(const std::wstring& path)
      : InputSource(toXml(path).c_str()), m_path(zr::toSystemPath(path)), m_systemId(toXml(path)) {}

  BinInputStream* makeStream() const override {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return new FdInputStream(fd, m_systemId);
  }

 private:
  std::string m_path;
  std::u16string m_systemId;
};

// Refuses every external entity or DTD a document names.
class NoExternalEntities : public EntityResolver {
 public:
  InputSource* resolveEntity(const XMLCh* const, const XMLCh* const) override {
    static const XMLByte kEmpty[] = "";
    return new MemBufInputSource(kEmpty, 0, u"refused");
  }
};

// The DOM parser with the settings every parse uses. Documents are data: a
// DOCTYPE is refused outright (which also rules out entity expansion), and
// nothing external is ever loaded.
class SafeDomParser : public XercesDOMParser {
 public:
  SafeDomParser() {
    setValidationScheme(Val_Never);
    setDoNamespaces(false);
    setDoSchema(false);
    setValidationSchemaFullChecking(false);
    setLoadExternalDTD(false);
    setDisableDefaultEntityResolution(true);
    setEntityResolver(&m_resolver);
    getScanner()->setDisallowDTD(true);
  }

 private:
  NoExternalEntities m_resolver;
};

}  // namespace

void zrInitXerces() {
  static const bool initialised = [] {
    try {
      XMLPlatformUtils::Initialize("en_US");
    } catch (...) {
      XMLPlatformUtils::Initialize();
    }
    return true;
  }();
  (void)initialised;
}

void initializeXmlLibrary() {
  try {
    zrInitXerces();
  } catch (...) {
    std::cout << "Xerces failed to initialize" << std::flush;
  }
}

namespace {
[[maybe_unused]] const bool s_xmlLibraryInitialized = (initializeXmlLibrary(), true);
}  // namespace

template <typename T>
ZrXmlFileParser<T>::ZrXmlFileParser() {
  zrInitXerces();
}

template <typename T>
ZrXmlFileParser<T>::~ZrXmlFileParser() {
  // The handler first, then the parser (which frees the document), then the
  // root, as the members are declared.
  m_errorHandler.reset();
  m_parser.reset();
  m_document = nullptr;
}

template <typename T>
T* ZrXmlFileParser<T>::adopt(std::unique_ptr<DomParser> parser, std::unique_ptr<ErrorHandler> handler) {
  DOMDocument* document = parser->getDocument();
  if (document == nullptr || document->getDocumentElement() == nullptr) return &m_root;
  // Only a successful parse replaces the previous tree, so a failed one
  // leaves the root pointing into a document that still exists.
  m_root.setElement(document->getDocumentElement());
  m_parser = std::move(parser);
  m_errorHandler = std::move(handler);
  m_document = document;
  return &m_root;
}

namespace {

// Runs one parse and logs what the library threw; returns whether it ended
// without an exception.
bool runParse(XercesDOMParser& parser, const InputSource& source, const std::wstring& name) {
  ZrLogger* log = parserLogger();
  try {
    parser.parse(source);
    return true;
  } catch (const XMLException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces xml exception parsing:" << name << L" : " << fromXml(e.getMessage()));
  } catch (const DOMException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces dom exception parsing:" << name << L" : " << fromXml(e.getMessage()));
  } catch (const SAXException& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces sax exception parsing:" << name << L" : " << fromXml(e.getMessage()));
  } catch (const std::exception& e) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"Xerces parsing threw generic exception parsing:" << name << L" : " << std::string(e.what()));
  } catch (...) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Xerces parsing threw unexpected exception parsing" << name << L" : ");
  }
  return false;
}

}  // namespace

template <typename T>
T* ZrXmlFileParser<T>::parseFile(const std::wstring& fileName) {
  m_fileName = fileName;
  auto parser = std::make_unique<SafeDomParser>();
  auto handler = std::make_unique<HandlerBase>();  // fatal errors throw; others are ignored
  parser->setErrorHandler(handler.get());
  LocalPathInputSource source(fileName);
  if (!runParse(*parser, source, fileName)) return &m_root;
  return adopt(std::move(parser), std::move(handler));
}

template <typename T>
T* ZrXmlFileParser<T>::parseString(const std::wstring& xmlText) {
  auto parser = std::make_unique<SafeDomParser>();
  // Without a handler a malformed text would leave a partial document behind;
  // with it, the first fatal error ends the parse.
  auto handler = std::make_unique<HandlerBase>();
  parser->setErrorHandler(handler.get());
  // Handed over as the library's own UTF-16; an encoding the text declares
  // cannot apply to it.
  const std::u16string units = toXml(xmlText);
  MemBufInputSource source(reinterpret_cast<const XMLByte*>(units.data()), units.size() * sizeof(char16_t),
                           toXml(kStringBufferId).c_str());
  source.setEncoding(XMLUni::fgXMLChEncodingString);
  if (!runParse(*parser, source, kStringBufferId)) return &m_root;
  return adopt(std::move(parser), std::move(handler));
}

template class ZrXmlFileParser<ZrConfigElement>;
template class ZrXmlFileParser<ZrNewXmlElement>;

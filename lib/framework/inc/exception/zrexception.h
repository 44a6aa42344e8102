#pragma once
// The root of the core's exception family and the framework's own exceptions.
//
// Every exception carries the name of its most-derived class and a message.
// The family does not derive from std::exception: a handler for ZrException
// catches every exception of the core and none of the standard library's.
// Every throw is logged once at the throw site (ZR_THROW) through the throwing
// file's logger at level 5 ("error"): "file:line THROW: Type: message".

#include <iosfwd>
#include <string>

#include "log/zrsourcefile.h"

class ZrLogger;

class ZrException {
 public:
  explicit ZrException(const wchar_t* typeName = L"ZrException") : m_typeName(typeName) {}
  ZrException(const wchar_t* typeName, std::wstring message) : m_typeName(typeName), m_message(std::move(message)) {}

  void setMessage(std::wstring message) { m_message = std::move(message); }
  const std::wstring& typeName() const { return m_typeName; }
  const std::wstring& message() const { return m_message; }

  // Writes the type name, ": " and the message.
  void print(std::wostream& os) const;
  // The text print writes.
  std::wstring text() const;

  // Logs "file:line THROW: Type: message" at level 5 when the logger admits it.
  static void logThrow(const ZrException& e, const char* sourceFile, int line, ZrLogger* logger);

 private:
  std::wstring m_typeName;
  std::wstring m_message;
};

std::wostream& operator<<(std::wostream& os, const ZrException& e);

// A failed system call; the message is the system's text for the error number.
class ZrSysException : public ZrException {
 public:
  explicit ZrSysException(int errorNumber) : ZrSysException(L"ZrSysException", errorNumber) {}
  // The message is the context, ": " and the system's text for the error.
  ZrSysException(int errorNumber, const std::wstring& context)
      : ZrSysException(L"ZrSysException", errorNumber, context) {}
  int errorNumber() const { return m_errno; }

 protected:
  ZrSysException(const wchar_t* typeName, int errorNumber);
  ZrSysException(const wchar_t* typeName, int errorNumber, const std::wstring& context);

 private:
  int m_errno;
};

// A failed system call on a file.
class ZrFileException : public ZrSysException {
 public:
  explicit ZrFileException(int errorNumber) : ZrSysException(L"ZrFileException", errorNumber) {}
  ZrFileException(int errorNumber, const std::wstring& context)
      : ZrSysException(L"ZrFileException", errorNumber, context) {}
};

// A failed read or write of a stream or buffer.
class ZrIoException : public ZrException {
 public:
  explicit ZrIoException(std::wstring message) : ZrException(L"ZrIoException", std::move(message)) {}
};

// Base of the configuration exceptions.
class ZrConfigException : public ZrException {
 public:
  explicit ZrConfigException(std::wstring message) : ZrException(L"ZrConfigException", std::move(message)) {}

 protected:
  ZrConfigException(const wchar_t* typeName, std::wstring message) : ZrException(typeName, std::move(message)) {}
};

// Base of the datastore's exceptions.
class ZrDatastoreException : public ZrException {
 public:
  explicit ZrDatastoreException(std::wstring message) : ZrException(L"ZrDatastoreException", std::move(message)) {}

 protected:
  ZrDatastoreException(const wchar_t* typeName, std::wstring message) : ZrException(typeName, std::move(message)) {}
};

// Throws an exception of the family after logging its throw line through the
// given logger: ZR_THROW(s_logger, ZrIoException(ZR_MSG(L"short read " << n))).
#define ZR_THROW(logger, exceptionExpr)                                   \
  do {                                                                    \
    auto zr_exc_ = (exceptionExpr);                                       \
    ::ZrException::logThrow(zr_exc_, ZR_SOURCE_FILE, __LINE__, (logger)); \
    throw zr_exc_;                                                        \
  } while (0)

#pragma once
// ZrSearchQueryException: a search specification or request refused what it
// was given (an empty or too long word, a control character, a number too
// wide for its field, an unknown language, a specification that is not
// valid when it is turned into a cluster query). raiseSearchQueryException
// logs the refusal at level error, with its source position, before it
// throws, so a refusal a caller catches silently is still in the log.
//
// Thread safety: the exception is a value; raise may be called from any
// thread.

#include <string>

#include "exception/zrexception.h"

class ZrLogger;

class ZrSearchQueryException : public ZrException {
 public:
  explicit ZrSearchQueryException(std::wstring message) : ZrException(L"ZrSearchQueryException", std::move(message)) {}
};

// Writes "<file>:<line> <message>" at level error when the logger admits it,
// then throws ZrSearchQueryException with the message.
[[noreturn]] void raiseSearchQueryException(ZrLogger* logger, const std::wstring& message);

// The logger of the search specifications, "datastore.search.query_spec".
ZrLogger* zrSearchQuerySpecLogger();

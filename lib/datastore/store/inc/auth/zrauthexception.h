#pragma once
// ZrAuthException: what the authentication manager throws when a domain has
// no handler ("invalid domain") or a handler's lookup fails (the handler's
// message).

#include <string>
#include <utility>

#include "exception/zrexception.h"

class ZrAuthException : public ZrDatastoreException {
 public:
  explicit ZrAuthException(std::wstring message) : ZrDatastoreException(L"ZrAuthException", std::move(message)) {}
};

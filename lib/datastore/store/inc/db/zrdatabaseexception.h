#pragma once
// ZrDatabaseException: a failed write of a database that its caller cannot
// report by a result (the file cache's records, for one). Its type name is the
// datastore's, "ZrDatastoreException", so handlers of datastore failures
// treat it alike.
//
// Thread safety: a value; one thread at a time.

#include <string>
#include <utility>

#include "exception/zrexception.h"

class ZrDatabaseException : public ZrDatastoreException {
 public:
  explicit ZrDatabaseException(std::wstring message)
      : ZrDatastoreException(L"ZrDatastoreException", std::move(message)) {}
};

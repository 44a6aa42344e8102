#pragma once
// ZrStorageException: the failure of the storage layer, carrying a numeric
// storage status beside its message. The same numbers are returned as
// results by storage code that runs with exceptions turned off, so callers
// test one set of codes whichever way a failure reaches them.
//
// A plain exception value; copied freely, never shared while changed.

#include <cstdint>
#include <string>

#include "exception/zrexception.h"

class ZrStorageException : public ZrDatastoreException {
 public:
  // Storage status codes.
  static constexpr int32_t kSuccess = 0;
  static constexpr int32_t kInvalid = 1;           // invalid argument or general failure
  static constexpr int32_t kIoError = 2;           // I/O failure, file missing or without size
  static constexpr int32_t kNotFound = 3;          // not found
  static constexpr int32_t kNotConfigured = 4;     // nothing configured
  static constexpr int32_t kUnusableKey = 5;       // empty, unknown or old storage key
  static constexpr int32_t kUnknownClass = 6;      // unknown storage class
  static constexpr int32_t kAlreadyStored = 7;     // the service already holds the contents
  static constexpr int32_t kIncompleteUpload = 8;  // an upload ended before its end
  static constexpr int32_t kConflict = 9;          // the server reported a conflict
  static constexpr int32_t kDataMismatch = 10;     // the server reported a content mismatch
  static constexpr int32_t kNotSupported = 11;     // operation not supported

  ZrStorageException(int32_t status, std::wstring message)
      : ZrDatastoreException(L"ZrStorageException", std::move(message)), m_status(status) {}

  int32_t getStatus() const { return m_status; }

 private:
  int32_t m_status;
};

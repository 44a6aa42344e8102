#pragma once
// The exceptions of the Berkeley DB back end. A ZrBdbException carries a
// message and Berkeley DB's error code (0 when the failure is the back end's
// own, such as a folder that cannot be created); built from a code alone, its
// message is Berkeley DB's text for the code. ZrBdbOutOfLocksException is the
// lock table running full (ENOMEM), which the database answers by opening its
// environment again with a larger table.
//
// Like every datastore exception they carry the type name
// "ZrDatastoreException". Plain values: any thread.

#include <cstdint>
#include <string>

#include "exception/zrexception.h"

class ZrBdbException : public ZrDatastoreException {
 public:
  // A failure of the back end itself; code 0.
  explicit ZrBdbException(std::wstring message) : ZrDatastoreException(std::move(message)) {}
  // A Berkeley DB error code with Berkeley DB's text for it.
  explicit ZrBdbException(int32_t code);

  int32_t code() const { return m_code; }

 private:
  int32_t m_code = 0;
};

// Berkeley DB ran out of locks (ENOMEM).
class ZrBdbOutOfLocksException : public ZrBdbException {
 public:
  static constexpr int32_t kCode = 12;  // ENOMEM
  ZrBdbOutOfLocksException() : ZrBdbException(kCode) {}
};

// The tail of every log line about a Berkeley DB failure:
// " bdb error: " code, a blank and Berkeley DB's text for the code.
std::wstring zrBdbErrorText(int32_t code);

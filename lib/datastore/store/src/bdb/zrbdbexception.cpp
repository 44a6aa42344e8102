/*
 * Turns Berkeley DB codes into text, for exception messages and for log lines.
 */
#include "bdb/zrbdbexception.h"

#include <db_cxx.h>

#include <sstream>

#include "text/zrunicode.h"

namespace {

std::wstring bdbMessage(int32_t code) {
  const char* text = db_strerror(code);
  return zr::fromNarrow(text != nullptr ? text : "");
}

}  // namespace

ZrBdbException::ZrBdbException(int32_t code) : ZrDatastoreException(bdbMessage(code)), m_code(code) {}

std::wstring zrBdbErrorText(int32_t code) {
  std::wostringstream os;
  // The leading blank lets callers append this directly to a sentence.
  os << L" bdb error: " << code << L" " << bdbMessage(code);
  return os.str();
}

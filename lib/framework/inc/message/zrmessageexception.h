#pragma once
// ZrMessageException: the failure to frame or parse a protocol message read
// from a connection. It carries a numeric code, always 2, and a text; its
// message reads "2 (" + text + ")". The connection that catches it reports
// the code and text to its peer and closes that connection; nothing beyond
// the one connection is affected.
//
// Two kinds are told apart, so that the connection reports "upgrade
// required" only when it is true:
//   kFraming          the bytes are not a well-formed message: a wrong tag, a
//                     size past its bound, fields that disagree with the
//                     header size, a body that disagrees with the record size;
//   kVersionMismatch  a header with the "ZR" tag whose protocol major version
//                     differs from ours; the peer speaks another protocol.
//
// A plain exception value; copied freely, never shared while changed.

#include <cstdint>
#include <string>

#include "exception/zrexception.h"

class ZrMessageException : public ZrException {
 public:
  enum class Kind { kFraming, kVersionMismatch };

  // The code every message exception carries.
  static constexpr int32_t kCode = 2;

  explicit ZrMessageException(std::wstring text, Kind kind = Kind::kFraming);

  int32_t getCode() const { return m_code; }
  const std::wstring& getText() const { return m_text; }
  Kind getKind() const { return m_kind; }
  // True only for a verified version mismatch: the connection reports the
  // upgrade-required capability for this kind and for no other failure.
  bool isVersionMismatch() const { return m_kind == Kind::kVersionMismatch; }

 private:
  int32_t m_code = kCode;
  std::wstring m_text;
  Kind m_kind;
};

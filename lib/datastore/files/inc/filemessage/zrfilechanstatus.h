#pragma once
// ZrFileChanStatus: the body of every reply on the file channel ("GetFile"
// and "PushFile" status replies, and the status that heads a file reply), and
// the status a failed file transfer carries. Two required fields, in exchange
// order: "status" (signed 32-bit code, see the constants below) and "descrip"
// (wide text). Loading a record without either, or with a value of another
// kind, throws ZrRecordException "exchange of <name> failed with status <n>".
// A status made by the object factory starts at -1 with an empty text.
//
// getStatusName gives the name the logs print for a code; codes outside the
// table print as "UNKNOWN STATUS CODE" and are still handled by number.
//
// Thread safety: none; a status belongs to one thread at a time. The static
// name lookup may be called from any thread.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrRecordExchange;

class ZrFileChanStatus : public ZrObject {
 public:
  // Status codes.
  static constexpr int32_t kOk = 0;  // a "GetFile" reply with 0 carries the file part
  static constexpr int32_t kQuotaExceeded = 1;
  static constexpr int32_t kAccessDenied = 2;
  static constexpr int32_t kInvalid = 3;               // bad request or unparsable body
  static constexpr int32_t kTemporarySystemError = 4;  // retryable on the answering side
  static constexpr int32_t kFatalSystemError = 5;      // defined, never produced by the channel
  static constexpr int32_t kHashMatch = 6;             // push completed without moving bytes
  static constexpr int32_t kHashMismatch = 7;          // received bytes do not match the content
  // The code of a status the factory made.
  static constexpr int32_t kUnset = -1;

  // Code -1, empty text.
  ZrFileChanStatus();
  ZrFileChanStatus(int32_t code, const std::wstring& text);
  ZrFileChanStatus(const ZrFileChanStatus&) = default;
  ZrFileChanStatus& operator=(const ZrFileChanStatus&) = default;
  ~ZrFileChanStatus() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getStatus() const { return m_status; }
  const std::wstring& getDescrip() const { return m_descrip; }
  void setStatus(int32_t code) { m_status = code; }
  void setDescrip(const std::wstring& text) { m_descrip = text; }
  // The name of this status's code.
  const wchar_t* getStatusName() const { return getStatusName(m_status); }

  // "ok", "quota exceeded", ... for codes 0 to 7; "UNKNOWN STATUS CODE"
  // for any other.
  static const wchar_t* getStatusName(int32_t code);

 private:
  int32_t m_status;
  std::wstring m_descrip;
};

#include "filemessage/zrfilechanstatus.h"

#include <iterator>

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"

namespace {

constexpr char kStatusField[] = "status";
constexpr char kDescripField[] = "descrip";

// Indexed by code, kOk to kHashMismatch.
constexpr const wchar_t* kStatusNames[] = {
    L"ok",
    L"quota exceeded",
    L"access denied",
    L"invalid",
    L"temporary system error",
    L"fatal system error",
    L"file not needed because of hash match",
    L"file rejected because of hash mismatch",
};
static_assert(std::size(kStatusNames) == ZrFileChanStatus::kHashMismatch + 1, "one name per status code");

constexpr wchar_t kUnknownStatusName[] = L"UNKNOWN STATUS CODE";

}  // namespace

ZrFileChanStatus::ZrFileChanStatus() : m_status(kUnset) {}

ZrFileChanStatus::ZrFileChanStatus(int32_t code, const std::wstring& text) : m_status(code), m_descrip(text) {}

ZrFileChanStatus::~ZrFileChanStatus() = default;

void ZrFileChanStatus::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, kStatusField, m_status);
  exchangeStringField(ex, kDescripField, m_descrip);
}

const wchar_t* ZrFileChanStatus::getStatusName(int32_t code) {
  if (code < kOk || code > kHashMismatch) return kUnknownStatusName;
  return kStatusNames[code];
}

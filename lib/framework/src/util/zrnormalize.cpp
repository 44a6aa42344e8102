#include "util/zrnormalize.h"

#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <climits>

#include "log/zrlog.h"
#include "text/zrunicode.h"

namespace zr {

namespace {

ZrLogger* unicodeLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.unicode");
  return s_log;
}

// NFC of UTF-16 units; false with the ICU error code on failure.
bool normalizeUnits(const std::u16string& source, std::u16string& result, UErrorCode& status) {
  status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  if (source.size() > static_cast<size_t>(INT32_MAX)) {
    status = U_INDEX_OUTOFBOUNDS_ERROR;
    return false;
  }
  const int32_t sourceLength = static_cast<int32_t>(source.size());
  // NFC rarely grows a text; a second pass sizes the buffer when it does.
  result.resize(source.size());
  int32_t length =
      unorm2_normalize(nfc, source.data(), sourceLength, result.data(), static_cast<int32_t>(result.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    result.resize(static_cast<size_t>(length));
    length = unorm2_normalize(nfc, source.data(), sourceLength, result.data(), length, &status);
  }
  if (U_FAILURE(status)) return false;
  result.resize(static_cast<size_t>(length));
  return true;
}

}  // namespace

void normalize(std::wstring& out, const wchar_t* input, size_t length) {
  const std::wstring_view text(input, input == nullptr ? 0 : length);
  std::u16string normalized;
  UErrorCode status = U_ZERO_ERROR;
  if (normalizeUnits(toUtf16(text), normalized, status)) {
    out = fromUtf16(normalized);
    return;
  }
  ZR_LOG_LOC(unicodeLogger(), ZR_LOG_ERROR,
             L"normalize \"" << text << L"\" failed with " << static_cast<int>(status) << L": " << u_errorName(status));
  out.assign(text);
}

}  // namespace zr

#include "filemessage/zrgetfilerange.h"

#include "filemessage/zrfilechannelconfig.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"

namespace {

constexpr int64_t kOffsetMinusOne = -1;
constexpr int64_t kFenOffset = 0;

ZrGetFileRange refused(ZrGetFileRange::Verdict verdict, const wchar_t* text) {
  ZrGetFileRange range;
  range.verdict = verdict;
  range.status = ZrFileChanStatus::kInvalid;
  range.refusal = text;
  return range;
}

ZrGetFileRange served(const std::wstring& source, int64_t offset, int64_t length) {
  ZrGetFileRange range;
  range.status = ZrFileChanStatus::kOk;
  range.source = source;
  range.offset = offset;
  range.length = length;
  return range;
}

}  // namespace

ZrGetFileRange ZrGetFileRange::decide(const ZrFileMsg& request, int64_t totalSize, const std::wstring& storageKey) {
  const int64_t offset = request.getOffset();
  const int64_t length = request.getBytesRequested();
  switch (request.getTransformType()) {
    case ZrFileMsg::kPlainBytes: {
      if (offset == kOffsetMinusOne) return refused(Verdict::kOffsetMinusOne, L"invalid offset -1");
      if (offset < 0) return refused(Verdict::kNegativeOffset, L"invalid offset");
      if (totalSize != 0 && offset >= totalSize) return refused(Verdict::kOffsetPastEnd, L"invalid offset");
      int64_t end = 0;
      if (length < ZrFileMsg::kToEnd || __builtin_add_overflow(offset, length, &end) || end > totalSize) {
        return refused(Verdict::kBadLength, L"invalid request length/offset");
      }
      return served(storageKey, offset, length);
    }
    case ZrFileMsg::kFenOnDemand:
      if (request.getTransformQuery().empty()) break;
      if (offset != kFenOffset || length != ZrFileMsg::kToEnd) {
        return refused(Verdict::kFenBadRange, L"Incompatible size/offset for FENoD request");
      }
      return served(ZrFileChannelConfig::instance()->assembleFENUrl(storageKey, request.getTransformQuery()),
                    kFenOffset, ZrFileMsg::kToEnd);
    default:
      break;
  }
  return refused(Verdict::kBadTransform, L"Invalid transform type for Get File request");
}

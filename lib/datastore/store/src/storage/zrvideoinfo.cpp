/*
 * Adds a status number and a video key to the ZrMediaInfo fields, treating a missing key as "0".
 */
#include "storage/zrvideoinfo.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"

namespace {

constexpr char kVpeStatus[] = "vpe_status";
constexpr char kVideoKey[] = "video_key";
// What a record without "video_key" loads as.
constexpr wchar_t kNoVideoKey[] = L"0";

}  // namespace

ZrVideoInfo::~ZrVideoInfo() = default;

void ZrVideoInfo::exchange(ZrRecordExchange& ex) {
  ZrMediaInfo::exchange(ex);
  exchangeSignedInt32Field(ex, kVpeStatus, m_vpeStatus);
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    if (ZrRecordAccess::getString(record, kVideoKey, m_videoKey) != ZrRecordAccess::kFound) m_videoKey = kNoVideoKey;
    return;
  }
  // Keeps a load and store from adding a "0" key to a record that had none; a field already
  // present is still overwritten, even with "0".
  if (!record.lookupField(kVideoKey).isValid() && m_videoKey == kNoVideoKey) return;
  ZrRecordAccess::setString(record, kVideoKey, m_videoKey, ZrRecordAccess::kKeepFlags);
}

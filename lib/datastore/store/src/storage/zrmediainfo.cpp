/*
 * Stores one flag on top of the ZrObject fields and picks the info class for a media type.
 */
#include "storage/zrmediainfo.h"

#include "object/zrrecordaccess.h"
#include "storage/zrmediatype.h"
#include "storage/zrvideoinfo.h"

namespace {

constexpr char kMediaInfoFlag[] = "d";

}  // namespace

ZrMediaInfo::~ZrMediaInfo() = default;

void ZrMediaInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeBoolFieldWithDefault(ex, kMediaInfoFlag, m_d, false, ZrRecordAccess::kKeepFlags);
}

std::shared_ptr<ZrMediaInfo> createMediaInfo(const ZrMediaType& type) {
  // Only getType() is compared, so AVI stands for its whole main type; others yield null.
  if (type.getType() == ZrMediaType::known(ZrMediaType::kVideoAvi).getType()) return std::make_shared<ZrVideoInfo>();
  return nullptr;
}

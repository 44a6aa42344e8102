#include "upload/zrchidrecord.h"

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

namespace {
namespace chidrec {
constexpr char kChidField[] = "chid_rec";
}  // namespace chidrec
}  // namespace

ZrChidRecord::ZrChidRecord() { setAccessFlags(kChidRecordAccessFlags); }

ZrChidRecord::~ZrChidRecord() = default;

void ZrChidRecord::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt64FieldWithDefault(ex, chidrec::kChidField, m_chid, 0, 0);
}

int64_t zrReadChidRecord(const ZrRecord& record) {
  int64_t chid = 0;
  if (ZrRecordAccess::getInt64(record, chidrec::kChidField, chid) != ZrRecordAccess::kFound) return 0;
  return chid;
}

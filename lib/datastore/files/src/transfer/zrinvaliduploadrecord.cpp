#include "transfer/zrinvaliduploadrecord.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrpath.h"

namespace {

constexpr char kInvalidUploadGroupDsId[] = "group_dsid";
constexpr char kInvalidUploadGroupKey[] = "group_key";
constexpr char kInvalidUploadStorageKey[] = "storage_key";
constexpr uint8_t kInvalidUploadFlags = ZrRecordAccess::kKeepFlags;

}  // namespace

ZrInvalidUploadRecord::~ZrInvalidUploadRecord() = default;

void ZrInvalidUploadRecord::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    ZrPath path;
    m_groupDsId = ZrRecordAccess::getPath(record, kInvalidUploadGroupDsId, path) == ZrRecordAccess::kFound
                      ? ZrDsId(path)
                      : ZrDsId();
  } else if (record.lookupField(kInvalidUploadGroupDsId).isValid() || !m_groupDsId.isEmpty()) {
    ZrRecordAccess::setPath(record, kInvalidUploadGroupDsId, m_groupDsId, kInvalidUploadFlags);
  }
  exchangeStringFieldWithDefault(ex, kInvalidUploadGroupKey, m_groupKey, kInvalidUploadFlags);
  exchangeStringFieldWithDefault(ex, kInvalidUploadStorageKey, m_storageKey, kInvalidUploadFlags);
}

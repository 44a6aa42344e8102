/*
 * Loads and saves a removal request as three record fields, after the base class has exchanged its
 * own; one exchange method serves both directions, chosen by the exchange object.
 */
#include "filegroup/zrfileremovalrequest.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "util/zrpath.h"

namespace {

constexpr char kRemovalStorageKey[] = "frr_storage_key";
constexpr char kRemovalDsId[] = "frr_dsid";
constexpr char kRemovalFileInfoKey[] = "frr_file_info_key";
constexpr uint8_t kRemovalFlags = ZrRecordField::kLocal;

}  // namespace

ZrFileRemovalRequest::~ZrFileRemovalRequest() = default;

void ZrFileRemovalRequest::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, kRemovalStorageKey, m_storageKey, kRemovalFlags);
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    ZrPath path;
    // Assigned on failure too, so an id held from before does not survive a load that finds no
    // path.
    m_groupDsId =
        ZrRecordAccess::getPath(record, kRemovalDsId, path) == ZrRecordAccess::kFound ? ZrDsId(path) : ZrDsId();
  } else if (record.lookupField(kRemovalDsId).isValid() || !m_groupDsId.isEmpty()) {
    // An empty id is written only over an existing field, replacing the old value; it does not
    // create a field.
    ZrRecordAccess::setPath(record, kRemovalDsId, m_groupDsId, kRemovalFlags);
  }
  exchangeStringFieldWithDefault(ex, kRemovalFileInfoKey, m_fileInfoKey, kRemovalFlags);
}

/*
 * Adds a single path field to the base datastore object's record; the base class exchanges its own
 * fields first, and the constructor sets the access flags.
 */
#include "upload/zrfailedsyncupload.h"

#include "object/zrrecordaccess.h"

namespace {
namespace failedsyncupload {
constexpr char kObjectPathField[] = "obj_path";
}  // namespace failedsyncupload
}  // namespace

ZrFailedSyncUpload::ZrFailedSyncUpload() { setAccessFlags(kFailedSyncUploadAccessFlags); }

ZrFailedSyncUpload::~ZrFailedSyncUpload() = default;

void ZrFailedSyncUpload::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangePathField(ex, failedsyncupload::kObjectPathField, m_objectPath);
}

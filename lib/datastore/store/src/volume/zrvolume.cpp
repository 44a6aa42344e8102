#include "volume/zrvolume.h"

#include "response/zrdatastoreresponselistener.h"

namespace {

constexpr wchar_t kNotImplemented[] = L"Not implemented";

void cancelAtVolume(ZrVolume& volume, ZrDatastoreResponseListener& listener) { volume.cancelRequest(&listener); }

}  // namespace

ZrVolume::ZrVolume() { ZrDatastoreResponseListener::setCancelRequestFn(&cancelAtVolume); }

ZrVolume::~ZrVolume() = default;

void ZrVolume::close() { setOpen(false); }

int32_t ZrVolume::batchRemoveRecord(const ZrAuthToken& /*token*/, const ZrDsId& /*path*/, bool /*moreToCome*/,
                                    uint32_t /*flags*/, uint32_t /*deletionFlags*/) {
  return ERROR;
}

int32_t ZrVolume::batchSaveRecord(const ZrAuthToken& /*token*/, ZrRecord& /*record*/, bool /*moreToCome*/,
                                  uint32_t /*flags*/) {
  return ERROR;
}

void ZrVolume::saveRecordGrouped(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                                 uint32_t flags) {
  saveRecord(token, record, listener, flags);
}

void ZrVolume::cancelRequest(ZrDatastoreResponseListener* /*listener*/) {}

int32_t ZrVolume::saveRecords(const ZrAuthToken& /*token*/, uint32_t /*bucketId*/, std::vector<ZrRecord*> records,
                              uint32_t /*startIndex*/, uint32_t /*maxCount*/, uint32_t /*flags*/,
                              SaveFailures* /*failures*/, std::wstring* errorText) {
  if (errorText != nullptr) *errorText = kNotImplemented;
  // Only the copy of the pointers goes; the records stay the caller's.
  records.clear();
  return ERROR;
}

#include "query/zrrecordchanges.h"

#include "object/zrrecordaccess.h"

namespace {

constexpr const char* kFieldNamesField = "fieldnames";

}  // namespace

ZrRecordChanges::~ZrRecordChanges() = default;

void ZrRecordChanges::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  if (!ex.isLoading()) {
    ZrRecordAccess::setVector(ex.record(), kFieldNamesField, m_fieldNames.size(), [this](size_t i, ZrRecordField& f) {
      f.setValue(ZrValue(m_fieldNames[i]), ZrRecordAccess::kKeepFlags);
    });
    return;
  }
  m_fieldNames.clear();
  const int status = ZrRecordAccess::getVector(ex.record(), kFieldNamesField, [this](const ZrRecordField& f) {
    std::wstring name;
    if (!f.getString(name)) return false;
    m_fieldNames.push_back(std::move(name));
    return true;
  });
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed(kFieldNamesField, status);
}

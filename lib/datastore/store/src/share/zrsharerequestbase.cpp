#include "share/zrsharerequestbase.h"

#include <algorithm>

#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

ZrShareRequestBase::~ZrShareRequestBase() = default;

void ZrShareRequestBase::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeInt32Field(ex, "status_code", m_statusCode);
  exchangeStringField(ex, "status_txt", m_statusText);
  if (!ex.isLoading()) {
    ZrRecordAccess::setVector(ex.record(), "col_paths", m_colPaths.size(), [this](size_t i, ZrRecordField& field) {
      field.setPath(m_colPaths[i], ZrRecordAccess::kKeepFlags);
    });
    return;
  }
  m_colPaths.clear();
  const int status = ZrRecordAccess::getVector(ex.record(), "col_paths", [this](const ZrRecordField& field) {
    ZrPath path;
    if (field.getType() != ZrValue::kPath || !field.getPath(path)) return false;
    m_colPaths.emplace_back(path);
    return true;
  });
  if (status != ZrRecordAccess::kFound) ZrRecordAccess::throwExchangeFailed("col_paths", status);
}

void ZrShareRequestBase::addColPath(const ZrDsId& collection) {
  m_colPaths.push_back(collection);
  if (m_targetVectorName.empty()) return;
  if (findMembership(collection, m_targetVectorName, false) == nullptr) {
    addMembership(m_targetVectorName, collection, 0, false);
  }
}

void ZrShareRequestBase::removeColPath(const ZrDsId& collection) {
  const auto it = std::find_if(m_colPaths.begin(), m_colPaths.end(),
                               [&collection](const ZrDsId& id) { return id.getPath() == collection.getPath(); });
  if (it == m_colPaths.end()) return;
  // Without a target vector the request was never entered anywhere; an
  // empty name would match every vector of the collection.
  if (!m_targetVectorName.empty()) removeMembership(collection, m_targetVectorName);
  m_colPaths.erase(it);
}

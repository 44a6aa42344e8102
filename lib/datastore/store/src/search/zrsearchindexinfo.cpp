/*
 * Moves a search index description (a type name, a flag and a nested implicit filter) to and from
 * a record. One exchange function serves both directions, and the record's loading state decides
 * which way the values go. A description also counts as the file index when its values equal those
 * of the shared file index description.
 */
#include "search/zrsearchindexinfo.h"

#include <utility>

#include "object/zrrecordaccess.h"
#include "search/zrsearchfields.h"

namespace {

constexpr char kImplicitFilterKey[] = "impFilt";

// "impFilt": a required nested field record, loaded into the member.
void exchangeImplicitFilter(ZrRecordExchange& ex, ZrSearchField& member) {
  ZrRecord& record = ex.record();
  if (!ex.isLoading()) {
    ZrRecordField field = record.getField(kImplicitFilterKey);
    ZrRecordAccess::saveObject(field, member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const ZrRecordField field = record.lookupField(kImplicitFilterKey);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(kImplicitFilterKey, ZrRecordAccess::kMissing);
  // Loading goes through a temporary, so a nested record of the wrong kind throws while the member
  // still holds its previous value.
  ZrSearchField loaded;
  if (!ZrRecordAccess::loadObject(field, loaded)) {
    ZrRecordAccess::throwExchangeFailed(kImplicitFilterKey, ZrRecordAccess::kWrongKind);
  }
  member = loaded;
}

}  // namespace

ZrSearchIndexInfo::ZrSearchIndexInfo(const ZrSearchField& implicitFilter, std::wstring type, bool rt)
    : m_type(std::move(type)), m_rt(rt), m_implicitFilter(implicitFilter) {}

ZrSearchIndexInfo::~ZrSearchIndexInfo() = default;

void ZrSearchIndexInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeStringField(ex, "type", m_type);
  exchangeBoolField(ex, "rt", m_rt);
  exchangeImplicitFilter(ex, m_implicitFilter);
}

bool ZrSearchIndexInfo::isFileIndex() const {
  const ZrSearchIndexInfo& file = zrFileIndexInfo();
  return m_type == file.m_type && m_rt == file.m_rt && m_implicitFilter == file.m_implicitFilter;
}

/*
 * Holds one object's place in one ref vector: it exchanges the fields with a record, builds the
 * key under which a membership is filed, and supplies the ordering for such keys.
 */
#include "dsobject/zrrefvectormembership.h"

#include "object/zrrecordaccess.h"
#include "text/zrunicode.h"

ZrRefVectorMembership::~ZrRefVectorMembership() = default;

void ZrRefVectorMembership::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  constexpr uint8_t kKeep = ZrRecordAccess::kKeepFlags;
  exchangeStringField(ex, "vn", m_vectorName);
  exchangePathField(ex, "vp", m_owner);
  exchangeInt32Field(ex, "rank", m_rank);
  exchangeBoolFieldWithDefault(ex, "rm", m_removed, false, kKeep);
  exchangeInt64FieldWithDefault(ex, "rmch", m_removalChangeId, 0, kKeep);
  exchangeInt64FieldWithDefault(ex, "addch", m_additionChangeId, 0, kKeep);
  exchangeInt64FieldWithDefault(ex, "addtime", m_additionTime, 0, kKeep);
  exchangeBoolFieldWithDefault(ex, "single_entry", m_singleEntry, false, kKeep);
  exchangeBoolFieldWithDefault(ex, "orphan", m_orphan, false, kKeep);
}

// A single-entry key leaves out the owner, so the same vector name under two owners gives one key.
// Otherwise name "items" and owner path "a/b" give "items$a/b".
std::wstring ZrRefVectorMembership::membershipKey(const std::wstring& vectorName, const ZrDsId& owner,
                                                  bool singleEntry) {
  if (singleEntry) return vectorName;
  return vectorName + L"$" + owner.getPath();
}

// Covers the same fields as exchange, so a change of rank alone makes two memberships unequal.
bool ZrRefVectorMembership::operator==(const ZrRefVectorMembership& other) const {
  return m_owner == other.m_owner && m_vectorName == other.m_vectorName && m_rank == other.m_rank &&
         m_removed == other.m_removed && m_removalChangeId == other.m_removalChangeId &&
         m_additionChangeId == other.m_additionChangeId && m_additionTime == other.m_additionTime &&
         m_singleEntry == other.m_singleEntry && m_orphan == other.m_orphan;
}

// Equal keys yield false in both directions, as an ordered container's comparator must.
bool ZrMembershipKeyLess::operator()(std::wstring_view a, std::wstring_view b) const {
  return zr::compareUtf16(a, b) < 0;
}

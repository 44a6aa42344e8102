#pragma once
// ZrRefVectorMembership: one entry of a datastore object's membership map
// ("vm"): the object is a member of the vector named "vn" of the owner at
// "vp", placed at "rank" (smaller ranks first). Removed memberships stay in
// the map with "rm" set, so that the removal travels with the record.
//
// The map key is the vector name alone for a single-entry membership, else
// the vector name, "$" and the owner DsId's text (membershipKey). Map keys
// order as their UTF-8 byte strings (ZrMembershipKeyLess), the order in which
// the map's fields are written.
//
// A plain value type (copies are independent); one thread at a time.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"

class ZrRefVectorMembership : public ZrObject {
 public:
  ZrRefVectorMembership() = default;
  ZrRefVectorMembership(const ZrDsId& owner, const std::wstring& vectorName, uint32_t rank)
      : m_owner(owner), m_vectorName(vectorName), m_rank(rank) {}
  ZrRefVectorMembership(const ZrRefVectorMembership&) = default;
  ZrRefVectorMembership& operator=(const ZrRefVectorMembership&) = default;
  ~ZrRefVectorMembership() override;

  void exchange(ZrRecordExchange& exchange) override;

  // Vector name alone when singleEntry, else name + "$" + owner text.
  static std::wstring membershipKey(const std::wstring& vectorName, const ZrDsId& owner, bool singleEntry);
  std::wstring getKey() const { return membershipKey(m_vectorName, m_owner, m_singleEntry); }

  const ZrDsId& getOwner() const { return m_owner; }
  void setOwner(const ZrDsId& owner) { m_owner = owner; }
  const std::wstring& getVectorName() const { return m_vectorName; }
  void setVectorName(const std::wstring& name) { m_vectorName = name; }
  uint32_t getRank() const { return m_rank; }
  void setRank(uint32_t rank) { m_rank = rank; }
  bool isRemoved() const { return m_removed; }
  void setRemoved(bool removed) { m_removed = removed; }
  int64_t getRemovalChangeId() const { return m_removalChangeId; }
  void setRemovalChangeId(int64_t id) { m_removalChangeId = id; }
  int64_t getAdditionChangeId() const { return m_additionChangeId; }
  void setAdditionChangeId(int64_t id) { m_additionChangeId = id; }
  int64_t getAdditionTime() const { return m_additionTime; }
  void setAdditionTime(int64_t time) { m_additionTime = time; }
  bool isSingleEntry() const { return m_singleEntry; }
  void setSingleEntry(bool single) { m_singleEntry = single; }
  bool isOrphan() const { return m_orphan; }
  void setOrphan(bool orphan) { m_orphan = orphan; }

  // Every field equal.
  bool operator==(const ZrRefVectorMembership& other) const;

 private:
  ZrDsId m_owner;
  std::wstring m_vectorName;
  uint32_t m_rank = 0;
  bool m_removed = false;
  int64_t m_removalChangeId = 0;
  int64_t m_additionChangeId = 0;
  int64_t m_additionTime = 0;
  bool m_singleEntry = false;
  bool m_orphan = false;
};

// Orders map keys as their UTF-8 byte strings (which is UTF-16 code-unit order).
struct ZrMembershipKeyLess {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const;
};

using ZrMembershipMap = std::map<std::wstring, ZrRefVectorMembership, ZrMembershipKeyLess>;

/*
 * Describes a membership in a vector, by id and name, as an object that can be saved, loaded and
 * copied. A child spec can also test a record directly, by building a ZrMemberOp from its own
 * fields.
 */
#include "query/zrmembershipspec.h"

#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "query/zrmemberop.h"
#include "record/zrrecord.h"

ZrMembershipSpec::ZrMembershipSpec(const ZrDsId& vecId, const std::wstring& vecName, bool recursive,
                                   bool includeRemoved)
    : m_vecId(vecId), m_vecName(vecName), m_recursive(recursive), m_includeRemoved(includeRemoved) {}

ZrMembershipSpec::~ZrMembershipSpec() = default;

void ZrMembershipSpec::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "vec_id", m_vecId);
  exchangeStringField(ex, "vec_name", m_vecName);
  exchangeBoolField(ex, "recursive", m_recursive);
  exchangeBoolFieldWithDefault(ex, "include_removed", m_includeRemoved, false, ZrRecordAccess::kKeepFlags);
}

// Copies by way of a record, so that the object manager creates the type named in it and a
// subclass keeps its own fields. Returns null if that type can't be made or is not a membership
// spec.
std::unique_ptr<ZrMembershipSpec> ZrMembershipSpec::clone() const {
  ZrRecord record;
  const_cast<ZrMembershipSpec*>(this)->save(record);  // save only reads the object's fields
  std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createObject(record.getObjectType());
  auto* spec = dynamic_cast<ZrMembershipSpec*>(object.get());
  if (spec == nullptr) return nullptr;
  // Released just after the cast succeeds: until then object frees what was created, afterwards
  // copy owns it.
  object.release();
  std::unique_ptr<ZrMembershipSpec> copy(spec);
  copy->load(record);
  return copy;
}

// Compares the base fields alone; the subclass and single_entry play no part.
bool ZrMembershipSpec::operator==(const ZrMembershipSpec& other) const {
  return m_includeRemoved == other.m_includeRemoved && m_recursive == other.m_recursive &&
         m_vecId.getPath() == other.m_vecId.getPath() && m_vecName == other.m_vecName;
}

ZrChildSpec::ZrChildSpec(const ZrDsId& vecId, const std::wstring& vecName, bool includeRemoved)
    : ZrMembershipSpec(vecId, vecName, false, includeRemoved) {}

ZrChildSpec::~ZrChildSpec() = default;

void ZrChildSpec::exchange(ZrRecordExchange& ex) {
  ZrMembershipSpec::exchange(ex);
  exchangeBoolFieldWithDefault(ex, "single_entry", m_singleEntry, false, ZrRecordAccess::kKeepFlags);
}

bool ZrChildSpec::test(const ZrRecord& record) const {
  ZrMemberOp op(getVecId(), getVecName(), isIncludeRemoved());
  return op.test(record);
}

ZrRecursiveChildSpec::~ZrRecursiveChildSpec() = default;

ZrParentSpec::~ZrParentSpec() = default;

/*
 * Keeps access masks per pair of collection and vector name, and moves them to and from records.
 * Both parts are joined into one text key, which every lookup here goes by, and a lookup without a
 * match answers zero instead of failing. Loading and saving share one exchange method, which takes
 * its direction from the exchange object. The static helpers ask the id manager for the id of an
 * ACL.
 */
#include "acl/zracl.h"

#include <string>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrobjectmap.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

ZrLogger* aclLog() {
  static ZrLogger* const log = zrGetLogger(L"datastore.datastore_object");
  return log;
}

}  // namespace

// ---- ZrAcl::AclElem ----

ZrAcl::AclElem::~AclElem() = default;

void ZrAcl::AclElem::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangePathField(ex, "coll_path", m_collection);
  exchangeStringField(ex, "ref_vec_name", m_vectorName);
  exchangeInt32Field(ex, "mask", m_mask);
  exchangeInt32Field(ex, "mask_history", m_maskHistory);
  exchangeInt64Field(ex, "update_chid", m_updateChid);
}

// Collections are compared by their path text. Whatever the base class exchanges takes no part in
// the comparison.
bool ZrAcl::AclElem::operator==(const AclElem& other) const {
  return m_collection.getPath() == other.m_collection.getPath() && m_vectorName == other.m_vectorName &&
         m_mask == other.m_mask && m_maskHistory == other.m_maskHistory && m_updateChid == other.m_updateChid;
}

// ---- ZrAcl ----

ZrAcl::ZrAcl() { setAccessFlags(kAclAccessFlags); }

ZrAcl::~ZrAcl() = default;

void ZrAcl::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  // A failed load leaves the list without elements; it is no error.
  if (ex.isLoading()) {
    zrLoadObjectMap(ex.record(), "elems", m_elements);
  } else {
    zrSaveObjectMap(ex.record(), "elems", m_elements);
  }
}

// Path, '$' and vector name: "/a/b" with "refs" gives "/a/b$refs". Whatever fills m_elements has
// to use this exact form, or the lookups miss the entry.
std::wstring ZrAcl::elementKey(const ZrDsId& collection, const std::wstring& vectorName) {
  std::wstring key = collection.getPath();
  key += L'$';
  key += vectorName;
  return key;
}

// The pointer refers into m_elements, so it must not be kept past a reload or the removal of the
// entry.
const ZrAcl::AclElem* ZrAcl::findElement(const ZrDsId& collection, const std::wstring& vectorName) const {
  const auto it = m_elements.find(elementKey(collection, vectorName));
  return it == m_elements.end() ? nullptr : &it->second;
}

uint32_t ZrAcl::getMask(const ZrDsId& collection, const std::wstring& vectorName) const {
  const AclElem* element = findElement(collection, vectorName);
  return element != nullptr ? element->getMask() : 0;
}

uint32_t ZrAcl::getMaskHistory(const ZrDsId& collection, const std::wstring& vectorName) const {
  const AclElem* element = findElement(collection, vectorName);
  return element != nullptr ? element->getMaskHistory() : 0;
}

// The key is built here because the message for a miss prints it. A result of 0 means a missing
// entry or a stored 0.
int64_t ZrAcl::getUpdateChid(const ZrDsId& collection, const std::wstring& vectorName) const {
  const std::wstring key = elementKey(collection, vectorName);
  const auto it = m_elements.find(key);
  if (it == m_elements.end()) {
    ZR_LOG(aclLog(), ZR_LOG_DEBUG2, L"getUpdateChid: entry not found for key " << key);
    return 0;
  }
  return it->second.getUpdateChid();
}

ZrDsId ZrAcl::getAclDsId(int32_t bucket, const std::wstring& principal) {
  ZrDsId out;
  ZrDsIdManager::instance()->getAclDsId(out, bucket, principal);
  return out;
}

// The id becomes decimal text, so user 42 and the principal "42" lead to the same ACL id.
ZrDsId ZrAcl::getAclDsId(int32_t bucket, uint32_t userId) { return getAclDsId(bucket, std::to_wstring(userId)); }

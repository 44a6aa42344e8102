/*
 * Filters ref vector memberships through a key and hands them out one by one, either from the map
 * of a live object, from a map read out of a record, or from a plain vector. Both iterators return
 * pointers into the walked container, so a result is usable only while that container keeps the
 * element.
 */
#include "dsobject/zrmembershipiterator.h"

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"

namespace {

ZrLogger* membershipIteratorLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.datastore_object");
  return logger;
}

}  // namespace

bool ZrMembershipKey::matches(const ZrRefVectorMembership& membership) const {
  // A bucket of -1 accepts every bucket; with another value, a membership without an owner fails.
  if (bucket != -1) {
    if (membership.getOwner().isEmpty() || membership.getOwner().getBucketId() != bucket) return false;
  }
  if (!vectorOwner.isEmpty() && membership.getOwner() != vectorOwner) return false;
  if (!vectorName.empty() && membership.getVectorName() != vectorName) return false;
  // onlyRemoved wins over includeRemoved, which is then not looked at.
  if (onlyRemoved) {
    if (!membership.isRemoved()) return false;
  } else if (!includeRemoved && membership.isRemoved()) {
    return false;
  }
  // This bound applies to live memberships too: with a minimum of 5, one whose removal change id
  // is 0 is rejected.
  return membership.getRemovalChangeId() >= minRemovalChangeId;
}

ZrMembershipIterator::~ZrMembershipIterator() = default;

ZrRefVectorMembership* ZrMembershipIterator::getNext() {
  ZrRefVectorMembership* out = nullptr;
  getNext(out);
  return out;
}

ZrDsoMembershipIterator::ZrDsoMembershipIterator(ZrDatastoreObject* object, const ZrMembershipKey& key)
    : m_object(object), m_key(key) {}

// The parsed map is held by shared pointer, so it lives as long as the iterator that walks it.
ZrDsoMembershipIterator::ZrDsoMembershipIterator(const ZrRecord& record, const ZrMembershipKey& key)
    : m_ownMap(std::make_shared<ZrMembershipMap>()), m_key(key) {
  ZrDatastoreObject::readMemberships(record, *m_ownMap);  // unreadable: stays empty
}

ZrDsoMembershipIterator::~ZrDsoMembershipIterator() = default;

ZrMembershipMap* ZrDsoMembershipIterator::map() const {
  if (m_object != nullptr) return &m_object->getMemberships();
  return m_ownMap.get();
}

// The start is looked up at the next getNext, not here.
void ZrDsoMembershipIterator::reset() { m_started = false; }

bool ZrDsoMembershipIterator::getNext(ZrRefVectorMembership*& out) {
  out = nullptr;
  ZrMembershipMap* walked = map();
  if (walked == nullptr) {
    ZR_LOG_LOC(membershipIteratorLog(), ZR_LOG_ERROR, L"getNext called on invalid iterator");
    return false;
  }
  if (!m_started) {
    m_position = walked->begin();
    m_started = true;
  }
  while (m_position != walked->end()) {
    // Stepping on before the test lets the next call resume after the returned entry.
    ZrRefVectorMembership& membership = (m_position++)->second;
    if (m_key.matches(membership)) {
      out = &membership;
      return true;
    }
  }
  return false;
}

ZrMembershipVectorIterator::ZrMembershipVectorIterator(std::vector<ZrRefVectorMembership>& memberships,
                                                       const ZrMembershipKey& key)
    : m_memberships(&memberships), m_key(key) {}

ZrMembershipVectorIterator::~ZrMembershipVectorIterator() = default;

void ZrMembershipVectorIterator::reset() { m_fromStart = true; }

bool ZrMembershipVectorIterator::getNext(ZrRefVectorMembership*& out) {
  out = nullptr;
  if (m_fromStart) {
    m_position = 0;
    m_fromStart = false;
  }
  while (m_position < m_memberships->size()) {
    // An index, unlike a vector iterator, stays usable if the vector grows between calls.
    ZrRefVectorMembership& membership = (*m_memberships)[m_position++];
    if (m_key.matches(membership)) {
      out = &membership;
      return true;
    }
  }
  return false;
}

#pragma once
// Membership searches: ZrMembershipKey is the filter, ZrMembershipIterator
// the abstract walk. ZrDsoMembershipIterator walks a membership map in key
// order (a datastore object's own map, or a map read from a record's "vm"
// field); ZrMembershipVectorIterator walks a plain vector of memberships.
//
// Thread safety: none; an iterator and what it walks belong to one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrrefvectormembership.h"

class ZrDatastoreObject;
class ZrRecord;

struct ZrMembershipKey {
  ZrDsId vectorOwner;       // not empty: "vp" must equal it
  std::wstring vectorName;  // not empty: "vn" must equal it
  bool includeRemoved = false;
  bool onlyRemoved = false;
  int64_t minRemovalChangeId = 0;  // "rmch" must be at least this
  int32_t bucket = -1;             // not -1: the owner's bucket must equal it

  // Tested in the order bucket, owner, name, removed, removal change id.
  bool matches(const ZrRefVectorMembership& membership) const;
};

class ZrMembershipIterator {
 public:
  virtual ~ZrMembershipIterator();
  // Back to the first membership.
  virtual void reset() = 0;
  // The next match, or null at the end.
  ZrRefVectorMembership* getNext();
  // True with the next matching membership; false with a null output at the end.
  virtual bool getNext(ZrRefVectorMembership*& out) = 0;
};

class ZrDsoMembershipIterator : public ZrMembershipIterator {
 public:
  // Walks the object's own map (a null object gives an invalid iterator).
  ZrDsoMembershipIterator(ZrDatastoreObject* object, const ZrMembershipKey& key);
  // Walks a copy of the record's "vm" map (empty when unreadable).
  ZrDsoMembershipIterator(const ZrRecord& record, const ZrMembershipKey& key);
  ~ZrDsoMembershipIterator() override;

  void reset() override;
  using ZrMembershipIterator::getNext;
  bool getNext(ZrRefVectorMembership*& out) override;

 private:
  ZrMembershipMap* map() const;

  ZrDatastoreObject* m_object = nullptr;
  std::shared_ptr<ZrMembershipMap> m_ownMap;
  ZrMembershipKey m_key;
  ZrMembershipMap::iterator m_position;
  bool m_started = false;
};

class ZrMembershipVectorIterator : public ZrMembershipIterator {
 public:
  // The vector is not owned and must outlive the iterator.
  ZrMembershipVectorIterator(std::vector<ZrRefVectorMembership>& memberships, const ZrMembershipKey& key);
  ~ZrMembershipVectorIterator() override;

  void reset() override;
  using ZrMembershipIterator::getNext;
  bool getNext(ZrRefVectorMembership*& out) override;

 private:
  std::vector<ZrRefVectorMembership>* m_memberships;
  ZrMembershipKey m_key;
  size_t m_position = 0;
  bool m_fromStart = true;
};

#pragma once
// ZrRefVector: a named, rank-ordered list of datastore objects that belongs
// to one owner object (as a rule a collection). The list is not stored in the
// owner: each member carries a membership (owner DsId, vector name, rank) in
// its own "vm" map, and the result set the owner belongs to keeps the member
// index of (owner, name) ordered by (rank, member DsId). A vector therefore
// works only while its owner is in a result set.
//
// Ranks are kept sparse: appending leaves 1024 free ranks behind the new
// member, inserting between neighbours takes the middle of the gap, and only
// when a gap is used up is a stretch of members renumbered (at least 1024
// ranks at a time, touching as few members as possible). Members whose
// memberships changed are written back after the lock is released: stored
// through the result set's session, or only applied to the result set.
//
// Thread safety: the vector has no lock of its own; every operation takes the
// recursive lock of the owner's result set. Iterators are plain values that
// name a member by (rank, DsId): they stay usable while the vector changes and
// resolve to end when their member is gone from that key. An iterator is not
// locked; copies are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "exception/zrexception.h"

class ZrDatastoreObject;

class ZrRefVectorException : public ZrDatastoreException {
 public:
  explicit ZrRefVectorException(std::wstring message)
      : ZrDatastoreException(L"ZrRefVectorException", std::move(message)) {}
};

class ZrRefVector {
 public:
  struct State;

  class iterator {
   public:
    // An iterator that belongs to no vector: every operation throws
    // ZrRefVectorException "The iterator is invalid".
    iterator() = default;

    iterator& operator++();
    iterator operator++(int);
    // Stepping back from end gives the last member; from the first member it stays.
    iterator& operator--();
    iterator operator--(int);
    // The member at the iterator; null when it resolves to end.
    ZrDatastoreObject* operator*() const;
    ZrDatastoreObject* operator->() const { return **this; }

    // -1, 0 or 1; iterators of different vectors give -1.
    static int compare(const iterator& a, const iterator& b);
    bool operator==(const iterator& other) const { return compare(*this, other) == 0; }
    bool operator!=(const iterator& other) const { return !(*this == other); }

    // The stored position (not resolved against the index).
    bool isAtEndPosition() const { return m_atEnd; }
    uint32_t rank() const { return m_rank; }
    const std::wstring& dsId() const { return m_dsId; }

   private:
    friend class ZrRefVector;
    iterator(std::shared_ptr<State> state, bool atEnd, uint32_t rank, std::wstring dsId)
        : m_state(std::move(state)), m_atEnd(atEnd), m_rank(rank), m_dsId(std::move(dsId)) {}

    std::shared_ptr<State> m_state;
    bool m_atEnd = true;
    uint32_t m_rank = 0;
    std::wstring m_dsId;
  };

  // Bound to the owner (not owned; the owner keeps the vector).
  ZrRefVector(ZrDatastoreObject* owner, const std::wstring& name);
  ~ZrRefVector();
  ZrRefVector(const ZrRefVector&) = delete;
  ZrRefVector& operator=(const ZrRefVector&) = delete;

  const std::wstring& getName() const;
  ZrDatastoreObject* getOwner() const;

  // Opens the vector and, the first time for its index, turns its member
  // notifications on (announcing the current members as kinds 5, 6, 7).
  void open();
  // False when the owner is in no result set; else whether notifications are on.
  bool isOpen();
  size_t size();
  iterator begin();
  iterator end();
  // The iterator at the member, or end (also for an object not in the result set).
  iterator find(ZrDatastoreObject* member);

  // Appends the member and stores the changed members.
  void pushBack(ZrDatastoreObject* member);
  // Inserts the member immediately before the position; then stores (save
  // true) or only applies (save false) the changed members.
  void insert(const iterator& before, const ZrDsId& member, bool save);
  // Removes the member at the iterator, then writes back as insert does.
  void erase(const iterator& position, bool save);

 private:
  std::shared_ptr<State> m_state;
};

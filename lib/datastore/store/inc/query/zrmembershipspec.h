#pragma once
// ZrMembershipSpec and its subclasses: which vector's members a query test
// or a search request is restricted to. A datastore object records its
// memberships in its map "vm" (vector path "vp", name "vn", removed "rm").
//
//   ZrChildSpec            direct members of the vector; test() checks a
//                          record through a ZrMemberOp. single_entry tells
//                          a backend that the members have no other parent.
//   ZrRecursiveChildSpec   members at any depth (a backend's recursive
//                          membership tester decides).
//   ZrParentSpec           the reverse relation (the backend decides).
//
// The class, not the recursive flag, decides which rule applies. Each class
// has a record form under its class name ("vec_id" and "vec_name" and
// "recursive" required; "include_removed" and "single_entry" default false).
// Equality compares include_removed, recursive, vec_id (exact text) and
// vec_name; neither single_entry nor the class.
//
// Thread safety: a plain value; one thread at a time.

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "object/zrobject.h"

class ZrRecord;
class ZrRecordExchange;

class ZrMembershipSpec : public ZrObject {
 public:
  ZrMembershipSpec() = default;
  ZrMembershipSpec(const ZrDsId& vecId, const std::wstring& vecName, bool recursive, bool includeRemoved);
  ZrMembershipSpec(const ZrMembershipSpec&) = default;
  ZrMembershipSpec& operator=(const ZrMembershipSpec&) = default;
  ~ZrMembershipSpec() override;

  void exchange(ZrRecordExchange& ex) override;
  // A new specification of the same class made through its record form;
  // null when the saved type does not create a membership specification
  // (an unregistered class).
  virtual std::unique_ptr<ZrMembershipSpec> clone() const;

  bool operator==(const ZrMembershipSpec& other) const;
  bool operator!=(const ZrMembershipSpec& other) const { return !(*this == other); }

  const ZrDsId& getVecId() const { return m_vecId; }
  const std::wstring& getVecName() const { return m_vecName; }
  bool isRecursive() const { return m_recursive; }
  bool isIncludeRemoved() const { return m_includeRemoved; }
  void setIncludeRemoved(bool includeRemoved) { m_includeRemoved = includeRemoved; }

 private:
  ZrDsId m_vecId;
  std::wstring m_vecName;
  bool m_recursive = false;
  bool m_includeRemoved = false;
};

class ZrChildSpec : public ZrMembershipSpec {
 public:
  ZrChildSpec() = default;
  ZrChildSpec(const ZrDsId& vecId, const std::wstring& vecName, bool includeRemoved);
  ZrChildSpec(const ZrChildSpec&) = default;
  ZrChildSpec& operator=(const ZrChildSpec&) = default;
  ~ZrChildSpec() override;

  void exchange(ZrRecordExchange& ex) override;

  // Whether the record has a membership entry naming the vector (by
  // vec_name and vec_id where each is not empty) that is not marked removed,
  // unless include_removed is set.
  bool test(const ZrRecord& record) const;

  bool isSingleEntry() const { return m_singleEntry; }
  void setSingleEntry(bool singleEntry) { m_singleEntry = singleEntry; }

 private:
  bool m_singleEntry = false;
};

class ZrRecursiveChildSpec : public ZrMembershipSpec {
 public:
  ZrRecursiveChildSpec() : ZrMembershipSpec(ZrDsId(), std::wstring(), true, false) {}
  ZrRecursiveChildSpec(const ZrDsId& vecId, const std::wstring& vecName, bool includeRemoved)
      : ZrMembershipSpec(vecId, vecName, true, includeRemoved) {}
  // The specification's vector and include_removed, recursive set.
  explicit ZrRecursiveChildSpec(const ZrMembershipSpec& spec)
      : ZrMembershipSpec(spec.getVecId(), spec.getVecName(), true, spec.isIncludeRemoved()) {}
  ZrRecursiveChildSpec(const ZrRecursiveChildSpec&) = default;
  ZrRecursiveChildSpec& operator=(const ZrRecursiveChildSpec&) = default;
  ~ZrRecursiveChildSpec() override;
};

class ZrParentSpec : public ZrMembershipSpec {
 public:
  ZrParentSpec() = default;
  ZrParentSpec(const ZrParentSpec&) = default;
  ZrParentSpec& operator=(const ZrParentSpec&) = default;
  ~ZrParentSpec() override;
};

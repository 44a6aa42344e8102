#pragma once
// ZrRecursiveMembershipQueryTester: what a database backend hands to the
// record test of a query whose test has a recursive child specification: it
// decides whether a record is a member of a vector directly or through its
// ancestors, which needs the backend's own lookups.
//
// Thread safety: the backend's; a query calls it on the thread that runs the
// record test.

class ZrDsId;
class ZrRecord;

class ZrRecursiveMembershipQueryTester {
 public:
  virtual ~ZrRecursiveMembershipQueryTester();
  // Whether the record is a member of the vector with that id, directly or
  // through its ancestors.
  virtual bool test(const ZrRecord& record, const ZrDsId& vectorId) = 0;
};

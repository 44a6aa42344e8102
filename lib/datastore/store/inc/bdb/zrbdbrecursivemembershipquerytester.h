#pragma once
// ZrBdbRecursiveMembershipQueryTester: answers, for a query run on a
// Berkeley DB database, whether a record is a member of a collection
// directly or through collections that are themselves members of it, at any
// depth up to ZrBdbDatabase::kMaxMembershipDepth. It reads the record's own
// memberships and then walks the database's parent cache
// (ZrBdbDatabase::getParentMemberships), which fills itself from the stored
// records as the walk goes.
//
// Thread safety: built and used by the thread that runs the query, which
// holds the database's shared lock.

#include "query/zrrecursivemembershipquerytester.h"

class ZrBdbDatabase;
class ZrPath;

class ZrBdbRecursiveMembershipQueryTester : public ZrRecursiveMembershipQueryTester {
 public:
  static constexpr wchar_t kNotEnabled[] =
      L"Initializing ZrBdbRecursiveMembershipQueryTester with database that does not support recursive membership "
      L"queries";

  // Throws ZrBdbException (kNotEnabled) unless the database has recursive
  // membership queries enabled.
  explicit ZrBdbRecursiveMembershipQueryTester(ZrBdbDatabase& database);
  ~ZrBdbRecursiveMembershipQueryTester() override;

  bool test(const ZrRecord& record, const ZrDsId& vectorId) override;
  // Whether the record is a member of ancestor, directly or through its
  // parents' parents.
  bool isDescendentOf(const ZrRecord& record, const ZrPath& ancestor);

 private:
  ZrBdbDatabase& m_database;
};

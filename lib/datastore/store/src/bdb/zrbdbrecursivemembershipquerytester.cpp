/*
 * Answers whether a record belongs to a vector directly or through a chain of owners. The first
 * level is read from the record's own memberships, and higher levels are looked up through
 * ZrBdbDatabase, which must have recursive membership enabled or the constructor throws.
 */
#include "bdb/zrbdbrecursivemembershipquerytester.h"

#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbexception.h"
#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "dsobject/zrrefvectormembership.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* membershipTesterLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.bdb.database");
  return s_log;
}

}  // namespace

ZrBdbRecursiveMembershipQueryTester::ZrBdbRecursiveMembershipQueryTester(ZrBdbDatabase& database)
    : m_database(database) {
  if (!database.isRecursiveMembershipEnabled()) ZR_THROW(membershipTesterLog(), ZrBdbException(kNotEnabled));
}

ZrBdbRecursiveMembershipQueryTester::~ZrBdbRecursiveMembershipQueryTester() = default;

bool ZrBdbRecursiveMembershipQueryTester::test(const ZrRecord& record, const ZrDsId& vectorId) {
  return isDescendentOf(record, vectorId);
}

bool ZrBdbRecursiveMembershipQueryTester::isDescendentOf(const ZrRecord& record, const ZrPath& ancestor) {
  ZrMembershipMap memberships;
  ZrDatastoreObject::readMemberships(record, memberships);
  std::vector<ZrPath> parents;
  for (const auto& [key, membership] : memberships) {
    if (membership.isRemoved()) continue;
    const ZrPath& parent = membership.getOwner();
    // Every live owner up to the match is compared before the database is asked, so a direct child
    // costs no lookup.
    if (parent.getPath() == ancestor.getPath()) {
      ZR_LOG(membershipTesterLog(), ZR_LOG_DEBUG2, L"isDescendentOf: direct child of  " << ancestor);
      return true;
    }
    parents.push_back(parent);
  }
  for (const ZrPath& parent : parents) {
    const std::vector<ZrPath> grandParents = m_database.getParentMemberships(parent);
    // An empty list, or one that starts with an empty path, ends the climb through this parent.
    // Otherwise, for a record owned by "/1/a" whose own owner is "/1/b", the list holds "/1/b" and
    // the database searches upward from there.
    if (grandParents.empty() || grandParents.front().isEmpty()) continue;
    ZR_LOG(membershipTesterLog(), ZR_LOG_DEBUG2, L"isDescendentOf: recursing into parent " << parent);
    if (m_database.isDescendentOf(ancestor, grandParents, 0)) return true;
  }
  ZR_LOG(membershipTesterLog(), ZR_LOG_DEBUG2, L"isDescendentOf: no recursive membership to " << ancestor << L" found");
  return false;
}

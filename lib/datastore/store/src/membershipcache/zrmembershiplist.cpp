/*
 * Turns a membership map into a shared read-only list in the map's order, without the keys; empty
 * results share one static list, so callers get a non-null pointer.
 */
#include "membershipcache/zrmembershiplist.h"

ZrMembershipList zrEmptyMembershipList() {
  static const ZrMembershipList empty = std::make_shared<const std::vector<ZrRefVectorMembership>>();
  return empty;
}

ZrMembershipList zrMakeMembershipList(const ZrMembershipMap& map) {
  if (map.empty()) {
    return zrEmptyMembershipList();
  }
  auto list = std::make_shared<std::vector<ZrRefVectorMembership>>();
  list->reserve(map.size());
  for (const auto& [key, membership] : map) {
    list->push_back(membership);
  }
  return list;
}

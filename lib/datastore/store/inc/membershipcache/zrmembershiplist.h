#pragma once
// ZrMembershipList: the memberships ("vm" entries) of one record as the
// membership caches hand them out: a shared list that is never changed after
// it is made, so a caller's list stays valid when the cache drops or replaces
// its own reference. Never null when returned by a cache.

#include <memory>
#include <vector>

#include "dsobject/zrrefvectormembership.h"

using ZrMembershipList = std::shared_ptr<const std::vector<ZrRefVectorMembership>>;

// The shared empty list.
ZrMembershipList zrEmptyMembershipList();
// A new list holding the values of the map, in key order.
ZrMembershipList zrMakeMembershipList(const ZrMembershipMap& map);

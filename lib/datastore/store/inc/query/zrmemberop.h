#pragma once
// ZrMemberOp: the record is a member of a given reference vector. It is a
// mode-2 ZrMapOp over the membership map "vm" of a datastore object whose
// entry test names the vector by name ("vn"), by owner path ("vp") or both;
// unless removed memberships are included, the entry must also not be
// marked removed ("rm"; an entry without it counts as not removed). With
// neither name nor path the operator is logged as invalid and any
// (non-removed) membership passes.
//
//   ZrMemberOp(folderId, L"filefolder", false)
//
// It has no record fields of its own: its record form ("ZrMemberOp", under
// "ZrMapOp") is that of the map operator it builds. Thread safety as for
// ZrTestOp.

#include <memory>
#include <string>

#include "query/zrmapop.h"

class ZrDsId;

class ZrMemberOp : public ZrMapOp {
 public:
  // The membership map of a datastore object.
  static constexpr const char* kMembershipMapField = "vm";

  ZrMemberOp() = default;
  ZrMemberOp(const ZrDsId& vectorPath, const std::wstring& vectorName, bool includeRemoved);
  ZrMemberOp(const ZrMemberOp& other) = default;
  ~ZrMemberOp() override;

  std::unique_ptr<ZrTestOp> clone() const override;
};

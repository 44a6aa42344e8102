#pragma once
// ZrPermSetUpdateRequest: asks the service to replace permission sets of
// the target collections: "permset_map" maps a set's key to its new value,
// stored as a collection stores its sets (a map that cannot be loaded is
// empty). Its targets enter the collections' "pending_access_updates"
// vectors.
//
// Thread safety: none; one thread at a time.

#include <map>
#include <string>

#include "acl/zrpermissionsset.h"
#include "share/zrsharerequestbase.h"
#include "text/zrunicode.h"

class ZrPermSetUpdateRequest : public ZrShareRequestBase {
 public:
  using PermissionSets = std::map<std::wstring, ZrPermissionsSet, zr::Utf16Less>;

  ZrPermSetUpdateRequest();
  ZrPermSetUpdateRequest(const ZrPermSetUpdateRequest&) = default;
  ZrPermSetUpdateRequest& operator=(const ZrPermSetUpdateRequest&) = default;
  ~ZrPermSetUpdateRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  // Stores a copy of the set under the key, replacing an existing one.
  void setPermissionsSet(const std::wstring& key, const ZrPermissionsSet& set) { m_permissionSets[key] = set; }
  const PermissionSets& getPermissionSets() const { return m_permissionSets; }

 private:
  PermissionSets m_permissionSets;
};

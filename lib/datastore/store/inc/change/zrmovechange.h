#pragma once
// ZrMoveChange: a change that moved the item into another folder; carries the
// DsIds of the old ("change_old_parent") and the new ("change_new_parent")
// parent folder. Both are optional: a missing or mistyped field loads as the
// empty DsId, and an empty DsId is only written into a record that has the
// field already.
//
// Thread safety: none, as for every change.

#include "change/zrchange.h"
#include "dsid/zrdsid.h"

class ZrMoveChange : public ZrChange {
 public:
  ZrMoveChange() = default;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getOldParent() const { return m_oldParent; }
  void setOldParent(const ZrDsId& dsId) { m_oldParent = dsId; }
  const ZrDsId& getNewParent() const { return m_newParent; }
  void setNewParent(const ZrDsId& dsId) { m_newParent = dsId; }

 private:
  ZrDsId m_oldParent;  // "change_old_parent"
  ZrDsId m_newParent;  // "change_new_parent"
};

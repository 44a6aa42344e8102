#include "change/zrmovechange.h"

#include "object/zrrecordaccess.h"

namespace {

// An optional DsId, default empty: a missing or mistyped field loads empty;
// an empty DsId is written only into a record that has the field already.
void exchangeOptionalDsId(ZrRecordExchange& ex, const char* name, ZrDsId& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    ZrPath path;
    ZrRecordAccess::getPath(record, name, path);  // cleared unless found
    member = ZrDsId(path);
    return;
  }
  if (!member.getPath().empty() || record.lookupField(name).isValid()) {
    ZrRecordAccess::setPath(record, name, member, ZrRecordAccess::kKeepFlags);
  }
}

}  // namespace

void ZrMoveChange::exchange(ZrRecordExchange& ex) {
  ZrChange::exchange(ex);
  exchangeOptionalDsId(ex, "change_old_parent", m_oldParent);
  exchangeOptionalDsId(ex, "change_new_parent", m_newParent);
}

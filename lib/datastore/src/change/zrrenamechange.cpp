/*
 * Exchanges a rename's old and new name, after the base change's own fields.
 */
#include "change/zrrenamechange.h"

#include "object/zrrecordexchanget.h"

void ZrRenameChange::exchange(ZrRecordExchange& ex) {
  ZrChange::exchange(ex);
  exchangeStringField(ex, "rename_old", m_oldName);
  exchangeStringField(ex, "rename_new", m_newName);
}

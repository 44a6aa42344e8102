/*
 * Stores a rename as two names, after the fields ZrChange exchanges.
 */
#include "change/zrrenamechange.h"

#include "object/zrrecordaccess.h"

void ZrRenameChange::exchange(ZrRecordExchange& ex) {
  ZrChange::exchange(ex);
  exchangeStringField(ex, "rename_old", m_oldName);
  exchangeStringField(ex, "rename_new", m_newName);
}

#include "bulletin/zrbulletincommand.h"

#include "object/zrrecordaccess.h"

ZrBulletinCommand::~ZrBulletinCommand() = default;

void ZrBulletinCommand::exchange(ZrRecordExchange& ex) {
  ZrBulletinControl::exchange(ex);
  exchangePathField(ex, kBulletinField, m_bulletin);
}

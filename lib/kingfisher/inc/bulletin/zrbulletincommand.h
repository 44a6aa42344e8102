#pragma once
// ZrBulletinCommand: a command of the service about one bulletin, carrying
// the display control of ZrBulletinControl and the bulletin's DsId.
//
// Record: the fields of ZrBulletinControl, then "bulletin_p" (path,
// required): the bulletin the command is about.
//
// Thread safety: none; an object belongs to one thread at a time.

#include "bulletin/zrbulletincontrol.h"
#include "dsid/zrdsid.h"

class ZrBulletinCommand : public ZrBulletinControl {
 public:
  static constexpr char kBulletinField[] = "bulletin_p";

  // Numbers 0, an empty bulletin id.
  ZrBulletinCommand() = default;
  ZrBulletinCommand(const ZrBulletinCommand&) = default;
  ZrBulletinCommand& operator=(const ZrBulletinCommand&) = default;
  ~ZrBulletinCommand() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrDsId& getBulletinDsId() const { return m_bulletin; }
  void setBulletinDsId(const ZrDsId& dsId) { m_bulletin = dsId; }

 private:
  ZrDsId m_bulletin;
};

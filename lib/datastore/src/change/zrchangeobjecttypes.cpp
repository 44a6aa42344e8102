#include "change/zrchangeobjecttypes.h"

#include "change/zrchange.h"
#include "change/zrchangehistory.h"
#include "change/zrmovechange.h"
#include "change/zrrenamechange.h"
#include "object/zrobjectfactory.h"

void zrRegisterChangeObjectTypes() {
  zrRegisterObjectFactory<ZrChange>(L"ZrChange", L"ZrObject");
  zrRegisterObjectFactory<ZrAddChange>(L"ZrAddChange", L"ZrChange");
  zrRegisterObjectFactory<ZrEditChange>(L"ZrEditChange", L"ZrChange");
  zrRegisterObjectFactory<ZrDeleteChange>(L"ZrDeleteChange", L"ZrChange");
  zrRegisterObjectFactory<ZrRenameChange>(L"ZrRenameChange", L"ZrChange");
  zrRegisterObjectFactory<ZrMoveChange>(L"ZrMoveChange", L"ZrChange");
  zrRegisterObjectFactory<ZrChangeHistory>(L"ZrChangeHistory", L"ZrObject");
}

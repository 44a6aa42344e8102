#include "zrdatastorecomponents.h"

#include "dsid/zrdsidmanager.h"
#include "lifecycle/zrlifecyclemanager.h"

void zrRegisterDatastoreCoreComponents() {
  // Step 32: the id manager only comes into existence (and so joins the
  // configuration listeners in its place); it has no lifecycle of its own.
  addCoreComponent(32, ZrCoreStepAction::kCreate, L"ZrDsIdManager", []() -> ZrLifecycleListener* {
    ZrDsIdManager::instance();
    return nullptr;
  });
}

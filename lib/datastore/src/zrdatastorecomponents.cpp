#include "zrdatastorecomponents.h"

#include "dsid/zrdsidmanager.h"
#include "lifecycle/zrlifecyclemanager.h"
#include "url/zrcurllifecycle.h"
#include "zrcorecomponents.h"
#include "zrdatastoreobjecttypes.h"

void zrRegisterDatastoreCoreComponents() {
  // Every record type is known before the first object is created by name.
  zrRegisterDatastoreObjectTypes();

  // Step 29: libcurl's process-wide set-up and the HTTP device's time-outs.
  addCoreComponent(29, ZrCoreStepAction::kRegister, L"ZrCURLLifecycle",
                   []() -> ZrLifecycleListener* { return ZrCURLLifecycle::instance(); });

  // Step 32: the id manager only comes into existence (and so joins the
  // configuration listeners in its place); it has no lifecycle of its own.
  addCoreComponent(32, ZrCoreStepAction::kCreate, L"ZrDsIdManager", []() -> ZrLifecycleListener* {
    ZrDsIdManager::instance();
    return nullptr;
  });
}

#include "syncrequest/zrpublicfiles.h"

#include <memory>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "folder/zrshareableviaweblink.h"
#include "smallrecord/zrweblinkinfo.h"

namespace {
namespace publicfiles {

// The link settings without expiry and password, the rest kept.
void withdrawLink(ZrWebLinkInfo& link) {
  link.setExp(0);
  link.clearPassword();
}

}  // namespace publicfiles
}  // namespace

ZrPublicFiles::ZrPublicFiles() { setName(kPublicFilesName); }

ZrDsId publicFilesDsId(int32_t bucket) {
  ZrDsId id;
  ZrDsIdManager::instance()->getWorkingDsId(id, bucket);
  id.append(ZrPublicFiles::kDsIdComponent);
  return id;
}

void makePublic(ZrDatastoreObject& object) {
  object.addMembership(ZrPublicFiles::kPublicVector, publicFilesDsId(object.getBucketId()), 0, false);
  if (auto* shareable = dynamic_cast<ZrShareableViaWebLink*>(&object)) {
    if (!shareable->hasWebLinkInfo()) shareable->setWebLinkInfo(std::make_unique<ZrWebLinkInfo>());
  } else if (auto* group = dynamic_cast<ZrFileGroup*>(&object)) {
    if (group->getWebLinkInfo() == nullptr) group->setWebLinkInfo(std::make_unique<ZrWebLinkInfo>());
  }
}

void makePrivate(ZrDatastoreObject& object) {
  object.removeMembership(ZrDsId(), ZrPublicFiles::kPublicVector);
  if (auto* shareable = dynamic_cast<ZrShareableViaWebLink*>(&object)) {
    if (ZrWebLinkInfo* link = shareable->getWebLinkInfo()) publicfiles::withdrawLink(*link);
  } else if (auto* group = dynamic_cast<ZrFileGroup*>(&object)) {
    // A group hands its settings out read-only: they are replaced by a copy.
    if (const ZrWebLinkInfo* link = group->getWebLinkInfo()) {
      auto withdrawn = std::make_unique<ZrWebLinkInfo>(*link);
      publicfiles::withdrawLink(*withdrawn);
      group->setWebLinkInfo(std::move(withdrawn));
    }
  }
}

bool isPublic(const ZrDatastoreObject& object) {
  return object.findMembership(ZrDsId(), ZrPublicFiles::kPublicVector, false) != nullptr;
}

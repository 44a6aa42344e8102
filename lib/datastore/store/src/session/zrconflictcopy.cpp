#include "session/zrconflictcopy.h"

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupreplication.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolume.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "object/zrobjectfactory.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrcompop.h"
#include "query/zrquery.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "session/zrconflictsharelistelemlistener.h"
#include "session/zrdatastoresession.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* conflictCopyLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

constexpr char kDisplayNameField[] = "dn";
constexpr char kRecipIdField[] = "recip_id";
constexpr wchar_t kShareListElemTypeName[] = L"ZrShareListElem";
constexpr wchar_t kShareListQueryName[] = L"conflict copy share list";
constexpr wchar_t kUnknownUser[] = L"by unknown user";
constexpr wchar_t kUnknownWorkspace[] = L"from unknown workspace";

// Marks every field of the record, and of its sub-records, as changed in
// memory: the copy is saved as a new record, all of whose fields are its own
// (a copied field left clean would be refused by the merge into the new
// record).
void markAllFieldsChanged(ZrRecord& record) {
  for (uint32_t i = 0; i < record.usedFieldCount(); ++i) {
    ZrRecordField field = record.fieldAt(i);
    if (!field.isValid()) continue;
    field.markDirty();
    ZrRecord nested(ZrRecord::kUnbound);
    if (field.getType() == ZrValue::kRecord && field.bindRecord(nested)) markAllFieldsChanged(nested);
  }
}

// Names the copy and saves it through the open session; the id it was
// saved at, empty when it was not.
ZrDsId nameAndSave(ZrDatastoreSession& session, const ZrRecord& replica, const std::wstring& key) {
  bool haveId = false;
  const ZrDsId id = ZrDatastoreObject::readDsIdIfPresent(replica, haveId);
  if (!haveId) {
    ZR_LOG_LOC(conflictCopyLog(), ZR_LOG_ERROR,
               L"saveReplicatedGroup: Can't get dsid for file with conflicting versions");
    return ZrDsId();
  }
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(replica, key, version)) {
    ZR_LOG_LOC(conflictCopyLog(), ZR_LOG_ERROR,
               L"saveReplicatedGroup: Can't find branch version " << id.getPath() << L":" << key);
    return ZrDsId();
  }
  bool haveWorkspace = false;
  const ZrDsId workspace = ZrFileInfo::readOriginWorkspace(version, &haveWorkspace);
  std::wstring displayName;
  if (ZrRecordAccess::getString(replica, kDisplayNameField, displayName) != ZrRecordAccess::kFound) {
    ZR_LOG_LOC(conflictCopyLog(), ZR_LOG_ERROR,
               L"saveReplicatedGroup: Can't get display name " << id.getPath() << L":" << key);
    return ZrDsId();
  }

  std::wstring description = kUnknownWorkspace;
  if (haveWorkspace && !workspace.isEmpty() && workspace.isValid()) {
    if (workspace.getBucketId() == id.getBucketId()) {
      description = describeConflictWorkspace(session, workspace);
    } else {
      description = describeConflictUser(session, id.getBucketId(), workspace.getBucketId());
    }
  }

  ZrRecord copy(replica);
  ZrRecordAccess::setString(copy, kDisplayNameField, buildReplicaName(displayName, description),
                            ZrRecordField::kKeepFlags);
  markAllFieldsChanged(copy);
  const int32_t status = session.saveRecord(copy);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(conflictCopyLog(), ZR_LOG_ERROR,
               L"saveReplicatedGroup: saveRecord " << id.getPath() << L" failed; status=" << status);
    return ZrDsId();
  }
  // The volume gave the copy an id of its own, which the record holds now.
  bool saved = false;
  const ZrDsId savedId = ZrDatastoreObject::readDsIdIfPresent(copy, saved);
  return saved ? savedId : ZrDsId();
}

}  // namespace

ZrDsId saveReplicatedGroup(const ZrAuthToken& token, ZrLocalVolume& volume, const ZrRecord& replica,
                           const std::wstring& key) {
  ZrDatastoreSession session(&volume, ZrThreadTaskManager::getDefault());
  session.open(token);
  const ZrDsId saved = nameAndSave(session, replica, key);
  session.close();
  return saved;
}

std::wstring describeConflictUser(ZrDatastoreSession& session, int32_t copyBucketId, int32_t originBucketId) {
  ZrDsId bucketPath;
  ZrDsIdManager::instance()->getWorkingDsId(bucketPath, copyBucketId);
  ZrConflictShareListElemListener listener(&session);
  {
    ZrQuery query(&session, bucketPath, 0);
    query.setName(kShareListQueryName);
    query.addTest(ZrObjectManager::instance().getFactory(kShareListElemTypeName).getObjectType(),
                  std::make_unique<ZrEqualOp>(kRecipIdField, ZrValue(static_cast<uint32_t>(originBucketId))));
    query.execute(&listener, ZrQuery::kNotifyLive);
  }
  listener.getTaskGroup()->waitForAllTasks();
  if (!listener.wasFound()) return kUnknownUser;
  return L"by " + listener.getText();
}

std::wstring describeConflictWorkspace(ZrDatastoreSession& session, const ZrDsId& workspaceId) {
  std::unique_ptr<ZrDatastoreObject> workspace;
  if (session.getObject(workspace, workspaceId) != ZrVolume::OK || !workspace) return kUnknownWorkspace;
  return L"from " + workspace->getName();
}

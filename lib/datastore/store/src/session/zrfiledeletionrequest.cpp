#include "session/zrfiledeletionrequest.h"

#include <cstdint>
#include <memory>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfileremovalrequest.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "task/zrinvoketask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* deletionRequestLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.file.group");
  return s_log;
}

// A deletion request carries the read and write access flags only (12),
// where a datastore object has 15 by default.
constexpr uint32_t kDeletionRequestAccessFlags =
    ZrDatastoreObject::kReadAccessFlag | ZrDatastoreObject::kWriteAccessFlag;

}  // namespace

void scheduleFileDeletionRequest(const ZrRecord& group, const ZrRecord& version, const std::wstring& key,
                                 ZrTaskGroup* tasks, ZrVolume* volume) {
  bool haveStorageKey = false;
  const std::wstring storageKey = ZrFileInfo::readStorageKey(version, &haveStorageKey);
  if (!haveStorageKey || storageKey.empty()) {
    ZR_LOG(deletionRequestLog(), ZR_LOG_DEBUG2,
           L"Not scheduling file deletion request: storage key empty or not found");
    return;
  }
  bool haveId = false;
  const ZrDsId groupId = ZrDatastoreObject::readDsIdIfPresent(group, haveId);
  if (!haveId) {
    ZR_LOG_LOC(deletionRequestLog(), ZR_LOG_ERROR,
               L"Cannot schedule file deletion request for '" << storageKey << L"'; file group dsid not available");
    return;
  }
  if (tasks == nullptr) {
    ZR_LOG_LOC(deletionRequestLog(), ZR_LOG_ERROR,
               L"Cannot schedule file deletion request for '" << storageKey << L"'; no task group");
    return;
  }
  tasks->addTask(std::unique_ptr<ZrInvokeTaskBase>(
      new ZrInvoke4Task(tasks, &saveFileDeletionRequest, groupId, key, storageKey, volume)));
}

void saveFileDeletionRequest(const ZrDsId& groupId, const std::wstring& key, const std::wstring& storageKey,
                             ZrVolume* volume) {
  ZrDsId requestId;
  ZrDsIdManager::instance()->getWorkingDsId(requestId, groupId.getBucketId());
  ZR_LOG(deletionRequestLog(), ZR_LOG_DEBUG1, L"Saving file removal request with dsid " << requestId.getPath());

  ZrFileRemovalRequest request;
  request.setDsId(requestId);
  request.setAccessFlags(kDeletionRequestAccessFlags);
  request.setStorageKey(storageKey);
  request.setGroupDsId(groupId);
  request.setFileInfoKey(key);

  ZrAuthToken token;
  token.setRoles(token.getRoles() | ZrAuthToken::kSuperUserRole);
  ZrDatastoreSession session(volume, ZrThreadTaskManager::getDefault());
  session.open(token);
  const int32_t status = session.saveObject(request);
  session.close();
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(
        deletionRequestLog(), ZR_LOG_ERROR,
        L"saveFileDeletionRequest: saveRecord " << groupId.getPath() << L":" << key << L" failed; status=" << status);
  }
}

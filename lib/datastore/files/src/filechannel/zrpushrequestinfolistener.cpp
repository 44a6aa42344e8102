/*
 * Takes the answer to a push's group lookup, checks that the group and version can accept an
 * upload, and starts the lookup of the quota record. The push context is owned by one listener at
 * a time and moves on to the next with each lookup. A check that fails ends the chain through
 * failPush, and no further lookup is started.
 */
#include "filechannel/zrpushrequestinfolistener.h"

#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zrresourcemetriclistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "volume/zrquotamanager.h"
#include "volume/zrvolume.h"

ZrPushRequestInfoListener::ZrPushRequestInfoListener(ZrFileChannel& channel,
                                                     std::unique_ptr<ZrPushRequestContext> context)
    : ZrFileChannelListener(channel), m_context(std::move(context)) {}

ZrPushRequestInfoListener::~ZrPushRequestInfoListener() = default;

void ZrPushRequestInfoListener::getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  // The lambda captures the parameters by reference, so it must run before this method returns.
  deliver([&] { handle(std::move(object), status); });
}

void ZrPushRequestInfoListener::handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  ZrFileChannel& ch = channel();
  // Valid only until m_context is moved into the next listener at the end; nothing may read it
  // after that.
  const ZrPushRequestContext& context = *m_context;
  const std::wstring path = context.groupPath().getPath();
  if (status != ZrVolume::OK) {
    // These defaults stand for a status without a branch below. A connection failure keeps the
    // temporary code and changes just the text, while denied access and a missing group replace
    // both.
    int32_t code = ZrFileChanStatus::kTemporarySystemError;
    std::wstring text = L"volume error";
    if (status == ZrVolume::ACCESS_DENIED) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, ch.logPrefix() << L"upload access denied: " << path);
      code = ZrFileChanStatus::kAccessDenied;
      text = L"access denied";
    } else if (status == ZrVolume::NOT_FOUND) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, ch.logPrefix() << L"FileGroup not found at " << path);
      code = ZrFileChanStatus::kInvalid;
      text = L"file info not found";
    } else if (status == ZrVolume::CONNECTION_FAILURE) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 ch.logPrefix() << L"Connection failure.  Aborting upload for " << path);
      text = L"temporary system error";
    } else {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 ch.logPrefix() << L"getObject for " << path << L" failed with volume status " << status);
    }
    ch.serviceEnd().failPush(context, code, text, ZrFileChannelError::kPushGroupLookup);
    return;
  }
  // The cast of a null object is null too, so a lookup that reports OK without an object is
  // refused here as well.
  auto* group = dynamic_cast<ZrFileGroup*>(object.get());
  if (group == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, ch.logPrefix() << L"result cast to ZrFileGroup failed: " << path);
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kInvalid, L"invalid or corrupt file group",
                             ZrFileChannelError::kWrongRecord);
    return;
  }
  // Ownership moves only after the cast has succeeded; until then the object is still freed on
  // return. The raw group pointer stays usable because the context now owns the same group.
  object.release();
  m_context->group.reset(group);
  // Needs the group set just above: without it, version() returns null for any key.
  const ZrFileInfo* version = context.version();
  if (version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"FileInfo not found with key " << context.key() << L" in group " << path);
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kInvalid, L"invalid group key", ZrFileChannelError::kNone);
    return;
  }
  // A version with a source path is a replica of another one and takes no upload of its own.
  if (!version->getSourceDsId().getPath().empty()) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"Attempted to upload replicated file at " << path << L":" << context.key());
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kInvalid, L"replicated file", ZrFileChannelError::kNone);
    return;
  }
  // A version whose bytes the service already has is not received a second time.
  if (version->isPresentOnServer()) {
    ZR_LOG_LOC(
        ZrFileChannel::log(), ZR_LOG_ERROR,
        ch.logPrefix() << L"Attempted to upload file already present on server at " << path << L":" << context.key());
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kInvalid, L"already uploaded", ZrFileChannelError::kNone);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         ch.logPrefix() << L"ZrPushRequestInfoListener::handleGetObjectResponse - valid response from volume");
  int32_t resourceType = 0;
  int64_t impact = 0;
  // Type and impact are worked out here, while the group's record is at hand, and travel with the
  // next listener.
  ZrQuotaManager::instance()->getResourceUsage(group->getRecord(), resourceType, impact);
  ZrDsId quotaPath;
  ZrDsIdManager::instance()->getQuotaDsId(quotaPath, group->getDsId().getBucketId());
  // The owner's quota record: another owner's is read as the superuser,
  // now that the requester's own session has found the group.
  ZrDatastoreSession& session = ch.getSessionForObject(*group);
  // The session is chosen before this line because the choice reads the group, which leaves with
  // the context.
  session.getRecordAsync(new ZrResourceMetricListener(ch, std::move(m_context), resourceType, impact), quotaPath);
}

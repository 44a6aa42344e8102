/*
 * Gives a push its final answer once its group has been saved after the transfer. The answer
 * depends on the file version found in the group the save handed back: whether it is present on
 * the server and, if not, whether it has a storage key. Every path through handle ends in exactly
 * one failPush, which carries the good answers too, with kOk or kHashMatch as the status. The
 * context stays with the listener and is only lent to that call.
 */
#include "filechannel/zrsetpresonserverlistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "volume/zrvolume.h"

ZrSetPresOnServerListener::ZrSetPresOnServerListener(ZrFileChannel& channel,
                                                     std::unique_ptr<ZrPushRequestContext> context)
    : ZrFileChannelListener(channel), m_context(std::move(context)) {}

ZrSetPresOnServerListener::~ZrSetPresOnServerListener() = default;

void ZrSetPresOnServerListener::saveObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  deliver([&] { handle(std::move(object), status); });
}

void ZrSetPresOnServerListener::handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  ZrFileChannel& ch = channel();
  const ZrPushRequestContext& context = *m_context;
  const std::wstring path = context.groupPath().getPath();
  const std::wstring& key = context.key();
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         ch.logPrefix() << L"ZrSetPresOnServerListener: status " << status << L" for " << path << L":" << key);
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"ZrSetPresOnServerListener: saveObject failed with status " << status
                              << L" for  file " << path << L":" << key);
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                             ZrFileChannelError::kPushSaveAfterTransfer);
    return;
  }
  auto* saved = dynamic_cast<ZrFileGroup*>(object.get());
  // A null object, an object of another class, an empty key and a lookup that finds nothing all
  // give nullptr here, and so share the kInvalid answer below. The group still belongs to
  // `object`, which has to stay alive for as long as `version` is used.
  const ZrFileInfo* version = saved != nullptr && !key.empty() ? saved->getFileInfoByKey(key.c_str()) : nullptr;
  if (version == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, ch.logPrefix() << L"invalid file group at " << path);
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kInvalid, L"invalid group", ZrFileChannelError::kNone);
    return;
  }
  const std::wstring line = L"ZrSetPresOnServerListener: " + path + L":" + key;
  if (version->isPresentOnServer()) {
    // `avoided` only chooses between two good answers: for a version that is present, true gives
    // kHashMatch and false gives kOk.
    if (context.avoided) {
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO, ch.logPrefix() << line << L": matched hash");
      ch.serviceEnd().failPush(context, ZrFileChanStatus::kHashMatch, std::wstring(), ZrFileChannelError::kNone);
    } else {
      ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO, ch.logPrefix() << line << L": success");
      ch.serviceEnd().failPush(context, ZrFileChanStatus::kOk, std::wstring(), ZrFileChannelError::kNone);
    }
  } else if (version->getStorageKey().empty()) {
    // Neither present nor holding a storage key: answered as conflicting data. A version that has
    // a key but is not present falls to the last branch instead, a temporary error marked
    // kPushNotPresent.
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO, ch.logPrefix() << line << L": incomplete, conflict");
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kHashMismatch, L"unexpected / conflicting file data",
                             ZrFileChannelError::kNone);
  } else {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_INFO, ch.logPrefix() << line << L": incomplete");
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                             ZrFileChannelError::kPushNotPresent);
  }
}

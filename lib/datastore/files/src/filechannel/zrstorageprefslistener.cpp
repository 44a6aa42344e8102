/*
 * Continues a push after the lookup of its storage preferences. A found record is moved into the
 * push context, and a missing one is no error: the push goes on without it. Both cases hand the
 * context to handleStoragePrefsLookup, while any other status, or a record of the wrong class,
 * answers the push with a temporary error and stops there.
 */
#include "filechannel/zrstorageprefslistener.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "storageprovider/zrstoragepreferences.h"
#include "volume/zrvolume.h"

ZrStoragePrefsListener::ZrStoragePrefsListener(ZrFileChannel& channel, std::unique_ptr<ZrPushRequestContext> context)
    : ZrFileChannelListener(channel), m_context(std::move(context)) {}

ZrStoragePrefsListener::~ZrStoragePrefsListener() = default;

void ZrStoragePrefsListener::getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  deliver([&] { handle(std::move(object), status); });
}

void ZrStoragePrefsListener::handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  ZrFileChannel& ch = channel();
  // Tested ahead of the general failure check, which would otherwise turn a lookup that merely
  // found nothing into a failed push.
  if (status == ZrVolume::NOT_FOUND) {
    ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2, ch.logPrefix() << L"storage prefs not found");
  } else if (status != ZrVolume::OK) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"Storage prefs lookup failed with status " << status);
    ch.serviceEnd().failPush(*m_context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                             ZrFileChannelError::kPushPrefsLookup);
    return;
  } else {
    auto* preferences = dynamic_cast<ZrStoragePreferences*>(object.get());
    if (preferences == nullptr) {
      ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
                 ch.logPrefix() << L"Corrupt storage prefs at " << m_context->groupPath().getPath());
      ch.serviceEnd().failPush(*m_context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                               ZrFileChannelError::kWrongRecord);
      return;
    }
    // Released only after the cast has succeeded, so a record of the wrong class is still freed by
    // `object` on the early return above.
    object.release();
    m_context->preferences.reset(preferences);
  }
  ch.serviceEnd().handleStoragePrefsLookup(std::move(m_context));
}

/*
 * Decides whether a push fits the quota, using the metrics record that the previous lookup asked
 * for. If it fits, or there is no limit, the lookup of the storage preferences starts and the push
 * context moves on to that listener. A failed lookup, a record of the wrong type or an exceeded
 * quota ends the push through failPush.
 */
#include "filechannel/zrresourcemetriclistener.h"

#include <utility>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelserviceend.h"
#include "filechannel/zrpushrequestcontext.h"
#include "filechannel/zrstorageprefslistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "volume/zrresourcemetrics.h"
#include "volume/zrresourcerecord.h"
#include "volume/zrvolume.h"

ZrResourceMetricListener::ZrResourceMetricListener(ZrFileChannel& channel,
                                                   std::unique_ptr<ZrPushRequestContext> context, int32_t resourceType,
                                                   int64_t impact)
    : ZrFileChannelListener(channel), m_context(std::move(context)), m_resourceType(resourceType), m_impact(impact) {}

ZrResourceMetricListener::~ZrResourceMetricListener() = default;

void ZrResourceMetricListener::getObjectComplete(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  deliver([&] { handle(std::move(object), status); });
}

void ZrResourceMetricListener::handle(std::unique_ptr<ZrDatastoreObject> object, int32_t status) {
  ZrFileChannel& ch = channel();
  // Refers into m_context, so it may be used only until the move near the end of this method.
  const ZrPushRequestContext& context = *m_context;
  if (status != ZrVolume::OK) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR, ch.logPrefix() << L"Quota lookup failed with status " << status);
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                             ZrFileChannelError::kPushQuotaLookup);
    return;
  }
  // Null for a missing object as well as for one of another type. Both are answered as temporary,
  // since the trouble lies in the quota record and not in the pushed version.
  const auto* metrics = dynamic_cast<const ZrResourceMetrics*>(object.get());
  if (metrics == nullptr) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"Corrupt resource metrics at " << context.groupPath().getPath());
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kTemporarySystemError, L"temporary system error",
                             ZrFileChannelError::kWrongRecord);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         ch.logPrefix() << L"received quota resource metrics to validate push request " << context.groupPath().getPath()
                        << L":" << context.key());
  const int64_t limit = metrics->getQuota(ZrResourceType::kDefaultFileStorage);
  // Committed and external bytes count against the same limit: 300 committed and 200 external give
  // 500 used.
  const int64_t used = metrics->getUsage(ZrResourceType::kCommittedFileStorage) +
                       metrics->getExternalUsage(ZrResourceType::kCommittedExternalStorage);
  const ZrFileInfo* version = context.version();
  // The group listener has already refused a push without a version, so the zero is just a
  // fallback.
  const int64_t total = version != nullptr ? version->getTotalSize() : 0;
  const std::wstring resourceName = getResourceKey(m_resourceType);
  const int32_t bucket = context.group->getDsId().getBucketId();
  // A quota of -1 has no limit. Otherwise the push holds its size against
  // the quota until it is over, so pushes running at once fit together.
  const bool limited = limit != ZrResourceRecord::kNoLimit;
  // Stays 0 for a bucket without a limit, as holdQuota is then not called.
  int64_t reserved = 0;
  // The limit is tested first, so an unlimited push holds nothing. Holding matters when pushes
  // overlap: with a limit of 1000 and 700 used, two pushes of 200 each fit alone but need 1100
  // together. Impact and resource type are only logged; the decision is given used, total and
  // limit.
  if (limited && !ch.holdQuota(context.groupPath(), context.key(), bucket, used, total, limit, reserved)) {
    ZR_LOG_LOC(ZrFileChannel::log(), ZR_LOG_ERROR,
               ch.logPrefix() << L"Quota exceeded for resource " << resourceName << L" with impact=" << m_impact
                              << L" usage " << used << L" limit=" << limit << L" - canceling file upload"
                              << L" (pushes in progress hold " << reserved << L" bytes)");
    // An exceeded quota is a verdict on the push and not a failed lookup, so it carries kNone.
    ch.serviceEnd().failPush(context, ZrFileChanStatus::kQuotaExceeded, L"Quota exceeded", ZrFileChannelError::kNone);
    return;
  }
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         ch.logPrefix() << L"quota check OK for file upload with resource type " << resourceName << L" with impact "
                        << m_impact);
  ZR_LOG(ZrFileChannel::log(), ZR_LOG_DEBUG2,
         ch.logPrefix() << L"retrieving storage preferences for userid " << bucket);
  ZrDsId prefsPath;
  ZrDsIdManager::instance()->getStoragePrefsDsId(prefsPath, bucket);
  // Chosen while the context still owns the group; the next line gives the context away.
  ZrDatastoreSession& session = ch.getSessionForObject(*context.group);
  session.getRecordAsync(new ZrStoragePrefsListener(ch, std::move(m_context)), prefsPath);
  ch.countResult(ZrFileChanStatus::kOk, ZrFileChannelError::kNone);
}

#include "zrservicepublicbucket.h"

#include <memory>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* publicBucketLog() {
  static ZrLogger* const logger = zrGetLogger(L"service.public_bucket");
  return logger;
}

}  // namespace

ZrDsId ZrServicePublicBucket::failureReportConfigDsId() {
  ZrDsId bucket;
  ZrDsIdManager::instance()->getWorkingDsId(bucket, kPublicBucketId);
  return ZrDsId(bucket.getPath() + L"/" + kFailureReportConfigLeaf);
}

std::wstring ZrServicePublicBucket::failureReportConfigXml() {
  return L"<config><client_failure_report><client_failure_summary_report summary_hours=\"" +
         std::to_wstring(kSummaryHours) + L"\"/></client_failure_report></config>";
}

bool ZrServicePublicBucket::seed() {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(L"nimbulark-service");
  ZrDatastoreSession session(ZrThreadTaskManager::getDefault());
  session.open(token);
  const ZrDsId path = failureReportConfigDsId();
  std::unique_ptr<ZrRecord> existing;
  const int32_t read = session.getRecord(existing, path);
  if (read == ZrVolume::OK && existing) {
    ZR_LOG(publicBucketLog(), ZR_LOG_INFO, L"the failure report configuration is in place at " << path.getPath());
    session.close();
    return true;
  }
  ZrClientFailureReporterConfigObject config;
  config.setDsId(path);
  config.setConfigXml(failureReportConfigXml());
  const int32_t saved = session.saveObject(config);
  session.close();
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(publicBucketLog(), ZR_LOG_ERROR,
               L"the failure report configuration was not saved at " << path.getPath() << L": status " << saved
                                                                     << L" (read status " << read << L")");
    return false;
  }
  ZR_LOG(publicBucketLog(), ZR_LOG_INFO, L"seeded the failure report configuration at " << path.getPath());
  return true;
}

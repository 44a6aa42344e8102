#include "zrservicepublicbucket.h"

#include <memory>

#include "acl/zracl.h"
#include "collection/zrcollection.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolumeaccess.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "volume/zrvolume.h"

namespace {

ZrLogger* publicBucketLog() {
  static ZrLogger* const logger = zrGetLogger(L"service.public_bucket");
  return logger;
}

ZrDsId publicBucketChild(const wchar_t* leaf) {
  ZrDsId bucket;
  ZrDsIdManager::instance()->getWorkingDsId(bucket, ZrServicePublicBucket::kPublicBucketId);
  return ZrDsId(bucket.getPath() + L"/" + leaf);
}

// One part of the bucket: read, and saved when missing (or when patch, given
// the stored object, changed it). False, logged, when it could be neither.
template <class Make, class Patch>
bool ensure(ZrDatastoreSession& session, const wchar_t* what, const ZrDsId& path, Make make, Patch patch) {
  std::unique_ptr<ZrDatastoreObject> existing;
  const int32_t read = session.getObject(existing, path);
  std::unique_ptr<ZrDatastoreObject> toSave;
  if (read == ZrVolume::OK && existing) {
    if (!patch(*existing)) {
      ZR_LOG(publicBucketLog(), ZR_LOG_INFO, L"the " << what << L" is in place at " << path.getPath());
      return true;
    }
    toSave = std::move(existing);
  } else if (read == ZrVolume::NOT_FOUND) {
    toSave = make();
    toSave->setDsId(path);
  } else {
    ZR_LOG_LOC(publicBucketLog(), ZR_LOG_ERROR,
               L"the " << what << L" at " << path.getPath() << L" could not be read: status " << read);
    return false;
  }
  const int32_t saved = session.saveObject(*toSave);
  if (saved != ZrVolume::OK) {
    ZR_LOG_LOC(publicBucketLog(), ZR_LOG_ERROR,
               L"the " << what << L" was not saved at " << path.getPath() << L": status " << saved);
    return false;
  }
  ZR_LOG(publicBucketLog(), ZR_LOG_INFO, L"seeded the " << what << L" at " << path.getPath());
  return true;
}

}  // namespace

ZrDsId ZrServicePublicBucket::publishedFolderDsId() { return publicBucketChild(kPublishedFolderLeaf); }

ZrDsId ZrServicePublicBucket::failureReportConfigDsId() { return publicBucketChild(kFailureReportConfigLeaf); }

std::wstring ZrServicePublicBucket::failureReportConfigXml() {
  std::wstring weights;
  for (int32_t status = kFirstWeighedStatus; status <= kLastWeighedStatus; ++status) {
    weights += L"<status_weight status=\"" + std::to_wstring(status) + L"\" weight=\"1\"/>";
  }
  return L"<config><client_failure_report>"
         L"<client_failure_summary_report summary_hours=\"" +
         std::to_wstring(kSummaryHours) +
         L"\"/>"
         L"<client_file_transfer_failure_report>"
         L"<total_number_of_failures max=\"10000\" report_summary=\"true\"/>"
         L"<criteria><criterion time_span=\"" +
         std::to_wstring(kReportSpanSeconds) + L"\" threshold_weight=\"" + std::to_wstring(kReportThreshold) +
         L"\"/></criteria>"
         L"<status_weights>" +
         weights +
         L"</status_weights>"
         L"</client_file_transfer_failure_report>"
         L"</client_failure_report></config>";
}

bool ZrServicePublicBucket::seed() {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(L"nimbulark-service");
  ZrDatastoreSession session(ZrThreadTaskManager::getDefault());
  session.open(token);
  const ZrDsId folder = publishedFolderDsId();
  const auto unchanged = [](ZrDatastoreObject&) { return false; };

  bool ok = ensure(
      session, L"published folder", folder, [] { return std::make_unique<ZrCollection>(); }, unchanged);

  constexpr uint32_t kRead = ZrLocalVolumeAccess::kRead;
  ok = ensure(
           session, L"public access list", ZrAcl::getAclDsId(kPublicBucketId, std::wstring(ZrAcl::kPublicPrincipal)),
           [&] {
             auto acl = std::make_unique<ZrAcl>();
             acl->setElement(ZrAcl::AclElem(folder, kPublishedVector, kRead, kRead, 0));
             acl->setElement(ZrAcl::AclElem(folder, ZrAcl::kSelf, kRead, kRead, 0));
             return acl;
           },
           unchanged) &&
       ok;

  ok = ensure(
           session, L"failure report configuration", failureReportConfigDsId(),
           [&] {
             auto config = std::make_unique<ZrClientFailureReporterConfigObject>();
             config->setConfigXml(failureReportConfigXml());
             config->addMembership(kPublishedVector, folder, 0, false);
             return config;
           },
           [&](ZrDatastoreObject& stored) {
             if (stored.findMembership(folder, kPublishedVector, false) != nullptr) return false;
             stored.addMembership(kPublishedVector, folder, 0, false);
             return true;
           }) &&
       ok;
  session.close();
  return ok;
}

#include "dsid/zrdsidmanager.h"

#include <atomic>

#include "config/zrconfigelement.h"
#include "config/zrlistenersingleton.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"

namespace {

// Every ASCII upper-case letter lowered; other characters stay.
std::wstring asciiLower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Whether a part of the root may begin every DsId.
bool fitsInDsIds(const std::wstring& part) {
  size_t at = 0;
  return ZrDsId::findUnstorableCharacter(part, at) == nullptr &&
         part.find(ZrDsId::kRefusedCharacter) == std::wstring::npos;
}

std::wstring rootText(const ZrPath& protocol, const ZrPath& domain) {
  return protocol.isEmpty() ? L"/" + domain.getPath() : protocol.getPath() + L":/" + domain.getPath();
}

std::shared_ptr<const ZrDsIdManager::Settings> makeSettings(const ZrPath& protocol, const ZrPath& domain,
                                                            int32_t rootBucket) {
  auto settings = std::make_shared<ZrDsIdManager::Settings>();
  settings->protocol = protocol;
  settings->domain = domain;
  settings->rootBucket = rootBucket;
  settings->rootDsId = ZrDsId(rootText(protocol, domain));
  return settings;
}

}  // namespace

ZrDsIdManager* ZrDsIdManager::instance() {
  // Never destroyed: ids are built and parsed up to the very end of the
  // process. Every parse asks for the manager, so the created one is read
  // without a lock.
  static ZrListenerSingleton<ZrDsIdManager> manager;
  return manager.get([] { return new ZrDsIdManager(); });
}

ZrDsIdManager::ZrDsIdManager()
    : ZrConfigListener(L"ZrDsIdManager", true), m_log(zrGetLogger(L"datastore.dsid_manager")) {
  restoreDefaults();
}

ZrDsIdManager::~ZrDsIdManager() = default;

void ZrDsIdManager::restoreDefaults() { setSettings(makeSettings(ZrPath(), ZrPath(L"zr"), 1)); }

void ZrDsIdManager::configure(ZrConfigElement* root) {
  ZrConfigElementPtr element = root ? root->getChild(L"dsid_manager", false) : nullptr;
  if (!element) return;

  // Everything is read and checked before anything changes, so a bad value
  // leaves the settings as they were.
  const std::shared_ptr<const Settings> current = getSettings();
  ZrPath protocol = current->protocol;
  ZrPath domain = current->domain;
  const std::wstring protocolText = element->getAttribute(L"protocol", false, L"");
  if (!protocolText.empty()) protocol = ZrPath(protocolText);
  const std::wstring domainText = element->getAttribute(L"domain", false, L"");
  if (!domainText.empty()) domain = ZrPath(domainText);
  const int32_t rootBucket = element->getIntAttribute(L"root_bucket", false, 1);

  // The root must come out of normalisation as written and name the domain:
  // DsIds are recognised by their text beginning with it.
  // Nor may it hold a character DsIds cannot hold, or the one that stands
  // in for those.
  if (!fitsInDsIds(protocol.getPath())) element->throwInvalidValue(L"protocol", protocolText);
  if (!fitsInDsIds(domain.getPath())) element->throwInvalidValue(L"domain", domainText);
  const std::wstring text = rootText(protocol, domain);
  const ZrDsId rootDsId(text);
  if (domain.isEmpty() || rootDsId.getComponentCount() == 0 || rootDsId.getPath() != text) {
    element->throwInvalidValue(L"domain", domainText.empty() ? domain.getPath() : domainText);
  }
  // Working DsIds of buckets 0 and -1 never parse.
  if (rootBucket == 0 || rootBucket == -1) {
    element->throwInvalidValue(L"root_bucket", element->getAttribute(L"root_bucket", false));
  }
  setSettings(makeSettings(protocol, domain, rootBucket));
}

void ZrDsIdManager::setSettings(std::shared_ptr<const Settings> settings) {
  ZrMutexLock guard(m_lock);
  m_settings = std::move(settings);
}

std::shared_ptr<const ZrDsIdManager::Settings> ZrDsIdManager::getSettings() const {
  ZrMutexLock guard(m_lock);
  return m_settings;
}

ZrDsId ZrDsIdManager::getRootDsId() const { return getSettings()->rootDsId; }

ZrPath ZrDsIdManager::getDomain() const { return getSettings()->domain; }

int32_t ZrDsIdManager::getRootBucket() const { return getSettings()->rootBucket; }

void ZrDsIdManager::setLoginBucketProvider(ZrLoginBucketProvider provider) {
  ZrMutexLock guard(m_lock);
  m_loginBucketProvider = std::move(provider);
}

int32_t ZrDsIdManager::getLoginBucketId() const {
  ZrLoginBucketProvider provider;
  {
    ZrMutexLock guard(m_lock);
    provider = m_loginBucketProvider;
  }
  if (provider) return provider();
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"working path unavailable");
  return -1;
}

void ZrDsIdManager::workingDsId(const Settings& settings, ZrDsId& out, int32_t bucket) const {
  out = settings.rootDsId;
  out.appendNumber(static_cast<uint32_t>(bucket));
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"Working DsId: " << out.getPath());
}

void ZrDsIdManager::getWorkingDsId(ZrDsId& out, int32_t bucket) const { workingDsId(*getSettings(), out, bucket); }

void ZrDsIdManager::getRootBucketDsId(ZrDsId& out) const {
  const std::shared_ptr<const Settings> settings = getSettings();
  workingDsId(*settings, out, settings->rootBucket);
}

void ZrDsIdManager::getUserWorkingDsId(ZrDsId& out) const { getWorkingDsId(out, getLoginBucketId()); }

void ZrDsIdManager::getUniqueDsId(ZrDsId& out, int32_t bucket, uint32_t first, uint32_t second) const {
  getWorkingDsId(out, bucket);
  out.appendNumber(first);
  out.appendNumber(second, L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG3, L"Unique DsId : " << out.getPath());
}

void ZrDsIdManager::bucketDsId(ZrDsId& out, int32_t bucket, const wchar_t* component, const wchar_t* label) const {
  getWorkingDsId(out, bucket);
  out.append(component);
  if (label) ZR_LOG(m_log, ZR_LOG_DEBUG2, label << out.getPath());
}

void ZrDsIdManager::rootBucketDsId(ZrDsId& out, const wchar_t* component, const wchar_t* label) const {
  getRootBucketDsId(out);
  if (component) out.append(component);
  if (label) ZR_LOG(m_log, ZR_LOG_DEBUG2, label << out.getPath());
}

void ZrDsIdManager::getQuotaDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"quota", L"Quota DsId: ");
}

void ZrDsIdManager::getAclDsId(ZrDsId& out, int32_t bucket, const std::wstring& name) const {
  getWorkingDsId(out, bucket);
  out.append(L"acl");
  out.append(name, L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Acl DsId: " << out.getPath());
}

void ZrDsIdManager::getLockDsId(ZrDsId& out, int32_t bucket) const { bucketDsId(out, bucket, L"lock", nullptr); }

void ZrDsIdManager::getLoginRecordDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"logins", L"Login record DsId: ");
}

void ZrDsIdManager::getUpdateStatusDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"update_status", L"Update status DsId: ");
}

void ZrDsIdManager::getMetadataGenerationDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"metadata_gen", L"Metadata generation DsId: ");
}

void ZrDsIdManager::getSharedFolderDsId(ZrDsId& out, int32_t bucket, int32_t folderBucket,
                                        const std::wstring& name) const {
  getWorkingDsId(out, bucket);
  out.append(L"shr");
  out.appendNumber(static_cast<uint32_t>(folderBucket), L'_');
  out.append(name, L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Shared folder DsId: " << out.getPath());
}

void ZrDsIdManager::getUploadTransferRatesDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"upload_transfer_rates", L"Upload Info DsId: ");
}

void ZrDsIdManager::getDownloadTransferRatesDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"download_transfer_rates", L"Download Info DsId: ");
}

void ZrDsIdManager::getClientSyncCounterDsId(ZrDsId& out, int32_t bucket, uint32_t number) const {
  getWorkingDsId(out, bucket);
  out.appendNumber(number);
  out.append(L"client", L'_');
  out.append(L"sync_ctr", L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Client Sync Counter DsId: " << out.getPath());
}

void ZrDsIdManager::getServerSyncCounterDsId(ZrDsId& out, int32_t bucket, uint32_t number) const {
  getWorkingDsId(out, bucket);
  out.appendNumber(number);
  out.append(L"server", L'_');
  out.append(L"sync_ctr", L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Server Sync Counter DsId: " << out.getPath());
}

void ZrDsIdManager::getWebWorkspaceDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"0", L"Web Workspace DsId: ");
}

void ZrDsIdManager::getWebRootFolderDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"1", L"Web Root Folder DsId: ");
}

void ZrDsIdManager::getWebCarryallFolderDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"2", L"Web Carryall Folder DsId: ");
}

void ZrDsIdManager::getWebMobilePhotosFolderDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"3", L"Web Mobile Photos Folder DsId: ");
}

void ZrDsIdManager::getRecycleBinWorkspaceDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"8", L"Recycle Bin Workspace DsId: ");
}

void ZrDsIdManager::getRecycleBinFolderDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"9", L"Recycle Bin Folder DsId: ");
}

void ZrDsIdManager::getSubscriptionStatusDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"sub_status", nullptr);
}

void ZrDsIdManager::getStoragePrefsDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"storage_prefs", L"Storage Prefs DsId: ");
}

void ZrDsIdManager::getAcceptedSharesDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"accepted_shares", L"Accepted Shares DsId: ");
}

void ZrDsIdManager::getPendingSharesDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"pending_shares", L"Pending Shares DsId: ");
}

void ZrDsIdManager::getBlockedSharesDsId(ZrDsId& out, int32_t bucket) const {
  bucketDsId(out, bucket, L"blocked_shares", L"Blocked Shares DsId: ");
}

void ZrDsIdManager::getRecvShareInfoDsId(ZrDsId& out, int32_t bucket, const std::wstring& name, int32_t folderBucket,
                                         const std::wstring& secondName) const {
  getWorkingDsId(out, bucket);
  out.append(L"ri");
  out.append(name, L'_');
  out.appendNumber(static_cast<uint32_t>(folderBucket), L'_');
  out.append(secondName, L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Recv Share Info DsId: " << out.getPath());
}

void ZrDsIdManager::getVolInfoDsId(ZrDsId& out) const { rootBucketDsId(out, L"volinfo", L"Vol Info DsId: "); }

void ZrDsIdManager::getUserRecordsDsId(ZrDsId& out) const { rootBucketDsId(out, nullptr, L"User Records DsId: "); }

void ZrDsIdManager::getOrganizationRecordsDsId(ZrDsId& out) const {
  rootBucketDsId(out, nullptr, L"Organization Records DsId: ");
}

void ZrDsIdManager::getBucketCounterDsId(ZrDsId& out) const {
  rootBucketDsId(out, L"userid_ctr", L"Bucket Counter DsId: ");
}

void ZrDsIdManager::getVolumeCounterDsId(ZrDsId& out) const {
  rootBucketDsId(out, L"volid_ctr", L"Volume Counter DsId: ");
}

void ZrDsIdManager::getFileCacheDsId(ZrDsId& out, const std::wstring& cacheName) const {
  const std::wstring name = asciiLower(cacheName);
  getRootBucketDsId(out);
  out.append(L"caches");
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"File Cache DsId: " << out.getPath() << L" for cache " << name);
  out.append(name, L'_');
}

void ZrDsIdManager::getLoginInfoDsId(ZrDsId& out) const { rootBucketDsId(out, L"login_info", L"Login Info DsId: "); }

void ZrDsIdManager::getClientSchemaInfoDsId(ZrDsId& out) const {
  rootBucketDsId(out, L"schema_info", L"Client Schema Info DsId: ");
}

void ZrDsIdManager::getFileVersionCounterDsId(ZrDsId& out) const {
  rootBucketDsId(out, L"file_version_ctr", L"File Version Counter DsId: ");
}

void ZrDsIdManager::getRedirectInfoDsId(ZrDsId& out) const {
  rootBucketDsId(out, L"redirect_info", L"Redirect Info DsId: ");
}

void ZrDsIdManager::getChidRecordDsId(ZrDsId& out, const std::wstring& applicationName, bool inRootBucket) const {
  const std::wstring name = asciiLower(applicationName);
  if (inRootBucket) {
    getRootBucketDsId(out);
  } else {
    getUserWorkingDsId(out);
  }
  out.append(name);
  out.append(L"chid", L'_');
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Chid Record DsId: " << out.getPath() << L" for app " << name);
}

void ZrDsIdManager::getSyncChidDsId(ZrDsId& out, uint32_t number) const {
  getChidRecordDsId(out, L"sync", true);
  out.appendNumber(number, L'_');
}

void ZrDsIdManager::getSyncChidDsId(ZrDsId& out, uint32_t first, uint32_t second) const {
  getChidRecordDsId(out, L"sync", true);
  out.appendNumber(first, L'_');
  out.appendNumber(second, L'_');
}

void ZrDsIdManager::getFsSyncChidDsId(ZrDsId& out) const { getChidRecordDsId(out, L"fs_sync", true); }

#pragma once
// ZrDsIdManager: the process-wide keeper of the root of all datastore ids.
// It knows the domain (default "zr"), an optional protocol and the root
// bucket (default 1), takes them from the configuration element
// "dsid_manager" (attributes "protocol", "domain", "root_bucket"), and builds
// the working DsId of a bucket, fresh unique DsIds and the fixed DsIds of the
// system records. Builders write into an output DsId and never fail.
//
// The root DsId is "/" and the domain, or with a protocol the protocol, ":/"
// and the domain; every DsId built here begins with it followed by "/".
//
// The bucket of the logged-in user comes from a provider that the login
// manager installs (setLoginBucketProvider); without one nobody is logged in
// and the bucket is -1.
//
// Thread safety: instance() creates the manager once under a recursive lock.
// The settings are replaced as one whole under a lock when a configuration
// is delivered; every builder and parse works on the settings current when
// it starts, so DsIds built before a reconfiguration keep the old root.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"
#include "dsid/zrdsid.h"
#include "platform/zrmutex.h"

class ZrLogger;

// Returns the bucket id of the logged-in user, or -1 when no login is cached.
using ZrLoginBucketProvider = std::function<int32_t()>;

class ZrDsIdManager : public ZrConfigListener, public ZrValidatorFactory {
 public:
  // The settings in force at one moment.
  struct Settings {
    ZrPath domain{L"zr"};
    ZrPath protocol;
    int32_t rootBucket = 1;
    ZrDsId rootDsId{L"/zr"};  // derived from the three above
  };

  // The manager, created (and registered for configuration as
  // "ZrDsIdManager") on first use.
  static ZrDsIdManager* instance();

  // Reads the child "dsid_manager" of root when there is one: a non-empty
  // "protocol" or "domain" replaces the current one, "root_bucket" always
  // replaces the root bucket (1 when absent). A value that cannot be used
  // throws the element's invalid-value error and changes nothing.
  void configure(ZrConfigElement* root) override;

  // Back to the defaults (tools and tests).
  void restoreDefaults();

  // A snapshot of the current settings.
  std::shared_ptr<const Settings> getSettings() const;
  ZrDsId getRootDsId() const;
  ZrPath getDomain() const;
  int32_t getRootBucket() const;

  // Installs the login manager's bucket provider (an empty function removes
  // it). The provider is called without any lock of the manager held.
  void setLoginBucketProvider(ZrLoginBucketProvider provider);
  // The logged-in user's bucket, -1 when nobody is logged in.
  int32_t getLoginBucketId() const;

  // Working DsIds: the root and the bucket as an unsigned decimal.
  void getWorkingDsId(ZrDsId& out, int32_t bucket) const;
  void getRootBucketDsId(ZrDsId& out) const;
  void getUserWorkingDsId(ZrDsId& out) const;
  // The bucket's working DsId, then "<first>_<second>".
  void getUniqueDsId(ZrDsId& out, int32_t bucket, uint32_t first, uint32_t second) const;

  // Fixed DsIds of a bucket.
  void getQuotaDsId(ZrDsId& out, int32_t bucket) const;
  void getAclDsId(ZrDsId& out, int32_t bucket, const std::wstring& name) const;
  void getLockDsId(ZrDsId& out, int32_t bucket) const;
  void getLoginRecordDsId(ZrDsId& out, int32_t bucket) const;
  void getUpdateStatusDsId(ZrDsId& out, int32_t bucket) const;
  void getMetadataGenerationDsId(ZrDsId& out, int32_t bucket) const;
  void getSharedFolderDsId(ZrDsId& out, int32_t bucket, int32_t folderBucket, const std::wstring& name) const;
  void getUploadTransferRatesDsId(ZrDsId& out, int32_t bucket) const;
  void getDownloadTransferRatesDsId(ZrDsId& out, int32_t bucket) const;
  void getClientSyncCounterDsId(ZrDsId& out, int32_t bucket, uint32_t number) const;
  void getServerSyncCounterDsId(ZrDsId& out, int32_t bucket, uint32_t number) const;
  void getWebWorkspaceDsId(ZrDsId& out, int32_t bucket) const;
  void getWebRootFolderDsId(ZrDsId& out, int32_t bucket) const;
  void getWebCarryallFolderDsId(ZrDsId& out, int32_t bucket) const;
  void getWebMobilePhotosFolderDsId(ZrDsId& out, int32_t bucket) const;
  void getRecycleBinWorkspaceDsId(ZrDsId& out, int32_t bucket) const;
  void getRecycleBinFolderDsId(ZrDsId& out, int32_t bucket) const;
  void getSubscriptionStatusDsId(ZrDsId& out, int32_t bucket) const;
  void getStoragePrefsDsId(ZrDsId& out, int32_t bucket) const;
  void getAcceptedSharesDsId(ZrDsId& out, int32_t bucket) const;
  void getPendingSharesDsId(ZrDsId& out, int32_t bucket) const;
  void getBlockedSharesDsId(ZrDsId& out, int32_t bucket) const;
  void getRecvShareInfoDsId(ZrDsId& out, int32_t bucket, const std::wstring& name, int32_t folderBucket,
                            const std::wstring& secondName) const;

  // Fixed DsIds below the root bucket.
  void getVolInfoDsId(ZrDsId& out) const;
  void getUserRecordsDsId(ZrDsId& out) const;
  void getOrganizationRecordsDsId(ZrDsId& out) const;
  void getBucketCounterDsId(ZrDsId& out) const;
  void getVolumeCounterDsId(ZrDsId& out) const;
  void getFileCacheDsId(ZrDsId& out, const std::wstring& cacheName) const;
  void getLoginInfoDsId(ZrDsId& out) const;
  void getClientSchemaInfoDsId(ZrDsId& out) const;
  void getFileVersionCounterDsId(ZrDsId& out) const;
  void getRedirectInfoDsId(ZrDsId& out) const;

  // Change-id records: "<application>_chid" (lower case) below the root
  // bucket when inRootBucket is set, else below the logged-in user's bucket.
  void getChidRecordDsId(ZrDsId& out, const std::wstring& applicationName, bool inRootBucket) const;
  void getSyncChidDsId(ZrDsId& out, uint32_t number) const;
  void getSyncChidDsId(ZrDsId& out, uint32_t first, uint32_t second) const;
  void getFsSyncChidDsId(ZrDsId& out) const;

 private:
  ZrDsIdManager();
  ~ZrDsIdManager() override;

  void setSettings(std::shared_ptr<const Settings> settings);
  void workingDsId(const Settings& settings, ZrDsId& out, int32_t bucket) const;
  void bucketDsId(ZrDsId& out, int32_t bucket, const wchar_t* component, const wchar_t* label) const;
  void rootBucketDsId(ZrDsId& out, const wchar_t* component, const wchar_t* label) const;

  mutable ZrMutex m_lock;  // guards m_settings and m_loginBucketProvider
  std::shared_ptr<const Settings> m_settings ZR_GUARDED_BY(m_lock);
  ZrLoginBucketProvider m_loginBucketProvider ZR_GUARDED_BY(m_lock);
  ZrLogger* m_log;
};

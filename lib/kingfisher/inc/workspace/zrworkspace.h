#pragma once
// ZrWorkspace: one of the user's computers or devices as the service knows
// it. It is a collection: the root folders mapped to the computer are the
// members of its "rootfolder" vector, the shared-folder references mapped
// there those of its "sharedfolder" vector (both filled by the mapping
// operations of the root folders and references). Its fields describe the
// computer; the desktop application writes the record of the computer it
// runs on ("loc_ws" true, "comp_id" from getFileSystemId) and keeps it up to
// date.
//
// Every account also has two pseudo-workspaces, never created here: the web
// workspace (the user's working DsId + "/0") and the recycle-bin workspace
// (+ "/8"); isWebWorkspace and isRecycleBinWorkspace recognise them.
//
// Record: the fields of ZrCollection, then, all optional: "loc_ws" (bool,
// false, field flags 1), "comp_id" (unsigned 64-bit, 0), "icon" (unsigned
// 32-bit, 0), "mac_addr" (unsigned 64-bit, 0), "user_name", "ver" (texts),
// "supportsD2D", "supportsRemoteWipe" (bool, false), "initialSyncComplete"
// (bool, true, field flags 1), "max_ver" (text), "last_use" (signed 64-bit,
// 0), "dev_type" (unsigned 32-bit, 0; only 0 to 6 are device types, any
// other stored value loads as 0). A new workspace holds
// initialSyncComplete false, so it writes the field; a record without it
// loads as true. A new workspace saves sync priority "sp" 5000.
//
// Thread safety: none of its own, as for every collection; a workspace
// belongs to one thread at a time, or is shared under the lock of the result
// set it is in.

#include <cstdint>
#include <string>

#include "collection/zrcollection.h"

class ZrWorkspace : public ZrCollection {
 public:
  static constexpr uint32_t kWorkspaceSyncPriority = 5000;
  // Device types are 0 to kMaxDeviceType.
  static constexpr int32_t kMaxDeviceType = 6;

  static constexpr wchar_t kRootFolderVector[] = L"rootfolder";
  static constexpr wchar_t kSharedFolderVector[] = L"sharedfolder";

  static constexpr char kLocalWorkspaceField[] = "loc_ws";
  static constexpr char kComputerIdField[] = "comp_id";
  static constexpr char kIconField[] = "icon";
  static constexpr char kMacAddressField[] = "mac_addr";
  static constexpr char kUserNameField[] = "user_name";
  static constexpr char kVersionField[] = "ver";
  static constexpr char kSupportsD2DField[] = "supportsD2D";
  static constexpr char kSupportsRemoteWipeField[] = "supportsRemoteWipe";
  static constexpr char kInitialSyncCompleteField[] = "initialSyncComplete";
  static constexpr char kMaxVersionField[] = "max_ver";
  static constexpr char kLastUseField[] = "last_use";
  static constexpr char kDeviceTypeField[] = "dev_type";

  // prepareRootFolderVector's answers.
  static constexpr int kPrepared = 0;
  static constexpr int kNotBound = 1;
  static constexpr int kNoDsId = 3;

  ZrWorkspace();
  ~ZrWorkspace() override;

  void exchange(ZrRecordExchange& ex) override;

  // Whether the workspace's DsId text is exactly the recycle-bin (or web)
  // workspace DsId of the user; without an argument, of the user the login
  // manager knows (-1 when nobody is logged in).
  bool isRecycleBinWorkspace() const;
  bool isRecycleBinWorkspace(int32_t userId) const;
  bool isWebWorkspace() const;
  bool isWebWorkspace(int32_t userId) const;

  // Readies the "rootfolder" vector for membership changes (opens it on the
  // workspace's result set) before a root folder is mapped or unmapped:
  // kNotBound when the workspace is in no result set, kNoDsId when it has no
  // DsId (both change nothing), else kPrepared.
  int prepareRootFolderVector();
  // The client library's name for prepareRootFolderVector.
  int watchRootFolders() { return prepareRootFolderVector(); }

  ZrRefVector& getRootFolderVector() { return *m_rootFolders; }

  bool isLocalWorkspace() const { return m_localWorkspace; }
  void setLocalWorkspace(bool local) { m_localWorkspace = local; }
  uint64_t getComputerId() const { return m_computerId; }
  void setComputerId(uint64_t id) { m_computerId = id; }
  uint32_t getIcon() const { return m_icon; }
  void setIcon(uint32_t icon) { m_icon = icon; }
  uint64_t getMacAddress() const { return m_macAddress; }
  void setMacAddress(uint64_t address) { m_macAddress = address; }
  const std::wstring& getUserName() const { return m_userName; }
  void setUserName(const std::wstring& name) { m_userName = name; }
  const std::wstring& getVersion() const { return m_version; }
  void setVersion(const std::wstring& version) { m_version = version; }
  bool supportsD2D() const { return m_supportsD2D; }
  void setSupportsD2D(bool supports) { m_supportsD2D = supports; }
  bool supportsRemoteWipe() const { return m_supportsRemoteWipe; }
  void setSupportsRemoteWipe(bool supports) { m_supportsRemoteWipe = supports; }
  bool isInitialSyncComplete() const { return m_initialSyncComplete; }
  void setInitialSyncComplete(bool complete) { m_initialSyncComplete = complete; }
  const std::wstring& getMaxVersion() const { return m_maxVersion; }
  void setMaxVersion(const std::wstring& version) { m_maxVersion = version; }
  int64_t getLastUse() const { return m_lastUse; }
  void setLastUse(int64_t lastUse) { m_lastUse = lastUse; }
  int32_t getDeviceType() const { return m_deviceType; }
  void setDeviceType(int32_t type) { m_deviceType = type; }

 private:
  ZrRefVector* m_rootFolders;
  bool m_localWorkspace = false;
  uint64_t m_computerId = 0;
  uint32_t m_icon = 0;
  uint64_t m_macAddress = 0;
  std::wstring m_userName;
  std::wstring m_version;
  bool m_supportsD2D = false;
  bool m_supportsRemoteWipe = false;
  bool m_initialSyncComplete = false;
  std::wstring m_maxVersion;
  int64_t m_lastUse = 0;
  int32_t m_deviceType = 0;
};

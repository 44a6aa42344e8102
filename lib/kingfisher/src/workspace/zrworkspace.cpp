#include "workspace/zrworkspace.h"

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrrefvector.h"
#include "field/zrcloudfieldexchange.h"
#include "login/zrloginmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"

namespace {
namespace workspacefields {

// The DsId the manager builds for the user, compared by its text.
bool isWellKnownWorkspace(const ZrDsId& dsId, int32_t userId, void (ZrDsIdManager::*build)(ZrDsId&, int32_t) const) {
  ZrDsId wellKnown;
  (ZrDsIdManager::instance()->*build)(wellKnown, userId);
  return dsId.getPath() == wellKnown.getPath();
}

}  // namespace workspacefields
}  // namespace

ZrWorkspace::ZrWorkspace() : m_rootFolders(&getRefVector(kRootFolderVector)) {
  setSyncPriority(kWorkspaceSyncPriority);
}

ZrWorkspace::~ZrWorkspace() = default;

void ZrWorkspace::exchange(ZrRecordExchange& ex) {
  ZrCollection::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  constexpr uint8_t kLocal = ZrRecordField::kLocal;
  using F = ZrCloudFieldExchange;
  exchangeBoolFieldWithDefault(ex, kLocalWorkspaceField, m_localWorkspace, false, kLocal);
  F::exchangeUInt64(ex, kComputerIdField, m_computerId, 0, kFlags);
  exchangeInt32FieldWithDefault(ex, kIconField, m_icon, 0, kFlags);
  F::exchangeUInt64(ex, kMacAddressField, m_macAddress, 0, kFlags);
  exchangeStringFieldWithDefault(ex, kUserNameField, m_userName, kFlags);
  exchangeStringFieldWithDefault(ex, kVersionField, m_version, kFlags);
  exchangeBoolFieldWithDefault(ex, kSupportsD2DField, m_supportsD2D, false, kFlags);
  exchangeBoolFieldWithDefault(ex, kSupportsRemoteWipeField, m_supportsRemoteWipe, false, kFlags);
  exchangeBoolFieldWithDefault(ex, kInitialSyncCompleteField, m_initialSyncComplete, true, kLocal);
  exchangeStringFieldWithDefault(ex, kMaxVersionField, m_maxVersion, kFlags);
  exchangeInt64FieldWithDefault(ex, kLastUseField, m_lastUse, 0, kFlags);
  // Stored unsigned, held signed: a value out of the device types (7 and
  // above, or negative once signed) loads as 0.
  uint32_t deviceType = static_cast<uint32_t>(m_deviceType);
  exchangeInt32FieldWithDefault(ex, kDeviceTypeField, deviceType, 0, kFlags);
  if (ex.isLoading()) {
    m_deviceType = static_cast<int32_t>(deviceType);
    if (m_deviceType < 0 || m_deviceType > kMaxDeviceType) m_deviceType = 0;
  }
}

bool ZrWorkspace::isRecycleBinWorkspace() const {
  return isRecycleBinWorkspace(ZrLoginManager::instance()->getUserId());
}

bool ZrWorkspace::isRecycleBinWorkspace(int32_t userId) const {
  return workspacefields::isWellKnownWorkspace(getDsId(), userId, &ZrDsIdManager::getRecycleBinWorkspaceDsId);
}

bool ZrWorkspace::isWebWorkspace() const { return isWebWorkspace(ZrLoginManager::instance()->getUserId()); }

bool ZrWorkspace::isWebWorkspace(int32_t userId) const {
  return workspacefields::isWellKnownWorkspace(getDsId(), userId, &ZrDsIdManager::getWebWorkspaceDsId);
}

int ZrWorkspace::prepareRootFolderVector() {
  if (getResultSet() == nullptr) return kNotBound;
  if (getDsId().isEmpty()) return kNoDsId;
  m_rootFolders->open();
  return kPrepared;
}

#include "filegroup/zrdiffsyncrequest.h"

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecordfield.h"
#include "storage/zrmediatype.h"

namespace {
namespace diffsyncrequest {

constexpr char kState[] = "state";
constexpr char kHaveLocalTarget[] = "have_local_target";
constexpr char kTarget[] = "target";
constexpr char kTargetKey[] = "target_key";

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

}  // namespace diffsyncrequest
}  // namespace

ZrDiffSyncRequest::ZrDiffSyncRequest() = default;
ZrDiffSyncRequest::~ZrDiffSyncRequest() = default;

void ZrDiffSyncRequest::exchange(ZrRecordExchange& ex) {
  ZrFileGroup::exchange(ex);
  exchangeSignedInt32Field(ex, diffsyncrequest::kState, m_state);
  exchangeBoolFieldWithDefault(ex, diffsyncrequest::kHaveLocalTarget, m_haveLocalTarget, false, ZrRecordField::kLocal);
  exchangePathField(ex, diffsyncrequest::kTarget, m_target);
  exchangeStringField(ex, diffsyncrequest::kTargetKey, m_targetKey);
}

std::wstring ZrDiffSyncRequest::targetVersionPath() const { return m_target.getPath() + L"/" + m_targetKey; }

bool ZrDiffSyncRequest::readTarget(const ZrRecord& record, ZrDsId& out) {
  ZrPath path;
  if (ZrRecordAccess::getPath(record, diffsyncrequest::kTarget, path) != ZrRecordAccess::kFound) return false;
  out = ZrDsId(path.getPath());
  return true;
}

bool ZrDiffSyncRequest::linkDelta(
    const std::wstring& storageKey, const std::wstring& storageClass,
    const std::function<std::shared_ptr<ZrURLHandle>(const std::wstring& key)>& openRead) {
  try {
    ZrFileInfo version;
    version.linkToFile(storageKey, storageClass, ZrMediaType(kDeltaMediaType, kDeltaMediaSubtype), openRead);
    addGlobalFile(version, kDeltaKey);
    return true;
  } catch (const ZrException& e) {
    ZR_LOG_LOC(diffsyncrequest::log(), ZR_LOG_ERROR,
               L"error linking to new file at " << storageKey << L": " << e.text());
    return false;
  }
}

#include "clientsession/zrdifferentialuploadstatusimpl.h"

#include "event/zrdiffuploadstatusentry.h"

namespace ZRIMPL {

namespace {

// The core's transfer phases: 1 to 3 work out the change set, 4 uploads it,
// 5 applies it.
constexpr int32_t kDiffPhaseLastDetermining = 3;
constexpr int32_t kDiffPhaseUploading = 4;
constexpr int32_t kDiffPhaseApplying = 5;

}  // namespace

const wchar_t* ZrDifferentialUploadStatusImpl::getDsId() { return m_entry->m_path.getPath().c_str(); }

const wchar_t* ZrDifferentialUploadStatusImpl::getDisplayName() { return m_entry->m_text.c_str(); }

int ZrDifferentialUploadStatusImpl::getState() { return hostState(m_entry->m_state); }

int ZrDifferentialUploadStatusImpl::hostState(int32_t coreState) {
  if (coreState >= 1 && coreState <= kDiffPhaseLastDetermining) return kStateDetermining;
  if (coreState == kDiffPhaseUploading) return kStateUploading;
  if (coreState == kDiffPhaseApplying) return kStateApplying;
  return kStateOther;
}

}  // namespace ZRIMPL

#pragma once
// ZRIMPL::ZrDifferentialUploadStatusImpl: the first differential upload of a
// core sync status event as the host sees it: the target's datastore id
// text, its display text and the upload's state in the host's four steps
// (0 the change set is being determined, 1 uploaded, 2 applied, 3 any other
// state). It points at the event's entry and is valid only while the event
// is being delivered.
//
// Thread safety: used on the thread that delivers the event.

#include <cstdint>

#include "api/zrdifferentialuploadstatus.h"

class ZrDiffUploadStatusEntry;

namespace ZRIMPL {

class ZrDifferentialUploadStatusImpl : public ZR::ZrDifferentialUploadStatus {
 public:
  // The host's states.
  static constexpr int kStateDetermining = 0;
  static constexpr int kStateUploading = 1;
  static constexpr int kStateApplying = 2;
  static constexpr int kStateOther = 3;

  explicit ZrDifferentialUploadStatusImpl(const ZrDiffUploadStatusEntry* entry) : m_entry(entry) {}

  const wchar_t* getDsId() override;
  const wchar_t* getDisplayName() override;
  int getState() override;

  // The host's state of a core transfer state.
  static int hostState(int32_t coreState);

 private:
  const ZrDiffUploadStatusEntry* const m_entry;
};

}  // namespace ZRIMPL

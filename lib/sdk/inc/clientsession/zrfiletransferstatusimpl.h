#pragma once
// ZRIMPL::ZrFileTransferStatusImpl: one active upload or download of a core
// sync status event as the host sees it. It copies nothing: it points at
// the event's entry and is valid only while the event is being delivered.
//
// Thread safety: used on the thread that delivers the event.

#include <cstdint>

#include "api/zrfiletransferstatus.h"

class ZrTransferStatusEntry;

namespace ZRIMPL {

class ZrFileTransferStatusImpl : public ZR::ZrFileTransferStatus {
 public:
  explicit ZrFileTransferStatusImpl(const ZrTransferStatusEntry* entry) : m_entry(entry) {}

  const wchar_t* getDsId() override;
  const wchar_t* getDisplayName() override;
  int64_t getBytesTransferred() override;
  int64_t getBytesTotal() override;

 private:
  const ZrTransferStatusEntry* const m_entry;
};

}  // namespace ZRIMPL

#pragma once
// ZRIMPL::ZrFileTransferStatusIteratorImpl: walks one transfer list of a
// core sync status event (its active uploads or downloads), handing out a
// new ZrFileTransferStatusImpl per entry. It points at the event's list and
// is valid only while the event is being delivered.
//
// Thread safety: used on the thread that delivers the event.

#include <cstddef>
#include <vector>

#include "api/zrfiletransferstatusiterator.h"

class ZrTransferStatusEntry;

namespace ZRIMPL {

class ZrFileTransferStatusIteratorImpl : public ZR::ZrFileTransferStatusIterator {
 public:
  explicit ZrFileTransferStatusIteratorImpl(const std::vector<ZrTransferStatusEntry>* entries) : m_entries(entries) {}

  bool hasNext() override;
  ZR::ZrFileTransferStatus* next() override;

 private:
  const std::vector<ZrTransferStatusEntry>* const m_entries;
  size_t m_position = 0;
};

}  // namespace ZRIMPL

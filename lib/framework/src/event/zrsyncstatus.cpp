/*
 * Renders a sync status as one line of key=value text; toString goes through the stream operator,
 * so both forms stay the same.
 */
#include "event/zrsyncstatus.h"

#include <ostream>
#include <sstream>

ZrSyncStatus::~ZrSyncStatus() = default;

std::wstring ZrSyncStatus::toString() const {
  std::wostringstream out;
  out << *this;
  return out.str();
}

std::wostream& operator<<(std::wostream& out, const ZrSyncStatus& status) {
  return out << L"connected=" << (status.m_connected ? L"true" : L"false") << L" completed_uploads="
             << status.m_completedUploads << L" pending_downloads=" << status.m_pendingDownloads;
}

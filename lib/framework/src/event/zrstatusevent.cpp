/*
 * Holds a snapshot of the sync state whose plain figures are given at construction, while the
 * transfer lists are fetched from the provider on first use. The list getters all go through fill,
 * which does the work once under m_fillLock. Dumping the event as text uses those getters too, so
 * it can trigger the fetch.
 */
#include "event/zrstatusevent.h"

#include <ostream>
#include <sstream>
#include <utility>

#include "event/zrfiletransferinfoprovider.h"

ZrStatusEvent::ZrStatusEvent(bool connected, bool metasync, std::wstring fswatch, std::wstring fsscan, int32_t uploadBw,
                             int32_t downloadBw, uint32_t uploadCount, int64_t uploadBytesRemaining,
                             int64_t uploadTimeLeft, uint32_t downloadCount, int64_t downloadBytesRemaining,
                             int64_t downloadTimeLeft, ZrFileTransferInfoProvider* provider)
    : ZrPlatformEvent(L"sync_status"),
      m_connected(connected),
      m_metasync(metasync),
      m_fswatch(std::move(fswatch)),
      m_fsscan(std::move(fsscan)),
      m_uploadBw(uploadBw),
      m_downloadBw(downloadBw),
      m_uploadCount(uploadCount),
      m_uploadBytesRemaining(uploadBytesRemaining),
      m_uploadTimeLeft(uploadTimeLeft),
      m_downloadCount(downloadCount),
      m_downloadBytesRemaining(downloadBytesRemaining),
      m_downloadTimeLeft(downloadTimeLeft),
      m_provider(provider) {}

ZrStatusEvent::~ZrStatusEvent() = default;

// The lock is held across the provider calls, so a second thread asking for a list waits until all
// three are ready instead of seeing some of them.
void ZrStatusEvent::fill() {
  ZrMutexLock lock(m_fillLock);
  if (m_filled) return;
  // Without a provider the lists stay empty, and the event still counts as filled.
  if (m_provider != nullptr) {
    m_provider->getActiveUploads(m_activeUploads);
    m_provider->getActiveDownloads(m_activeDownloads);
    m_provider->getDiffUploadStatuses(m_diffStatuses);
  }
  // Set last: if a provider call throws, the flag stays false and the next getter asks the
  // provider again.
  m_filled = true;
}

// The reference is used after the lock is gone. That works because fill does not touch the lists
// again once m_filled is set; it stays valid only as long as the event lives.
const std::vector<ZrTransferStatusEntry>& ZrStatusEvent::getActiveUploads() {
  fill();
  return m_activeUploads;
}

const std::vector<ZrTransferStatusEntry>& ZrStatusEvent::getActiveDownloads() {
  fill();
  return m_activeDownloads;
}

const std::vector<ZrDiffUploadStatusEntry>& ZrStatusEvent::getDiffStatuses() {
  fill();
  return m_diffStatuses;
}

// Only reports the state and never starts a fetch. Taking the same lock means it waits for a
// running fill to end.
bool ZrStatusEvent::isFilled() const {
  ZrMutexLock lock(m_fillLock);
  return m_filled;
}

std::wostream& ZrStatusEvent::dump(std::wostream& out) {
  out << L"------ STATUS ------\n";
  out << L"STATUS: connected=" << (m_connected ? 1 : 0) << L'\n';
  out << L"STATUS: fswatch=\"" << m_fswatch << L"\"\n";
  out << L"STATUS: fsscan=\"" << m_fsscan << L"\"\n";
  out << L"STATUS: upload_bw=" << formatBandwidth(static_cast<uint32_t>(m_uploadBw)) << L'\n';
  out << L"STATUS: download_bw=" << formatBandwidth(static_cast<uint32_t>(m_downloadBw)) << L'\n';
  out << L"STATUS: upload_count=" << m_uploadCount << L'\n';
  out << L"STATUS: upload_bytes_remaining=" << m_uploadBytesRemaining << L'\n';
  out << L"STATUS: upload_time_left=" << m_uploadTimeLeft << L'\n';
  out << L"STATUS: download_count=" << m_downloadCount << L'\n';
  out << L"STATUS: download_bytes_remaining=" << m_downloadBytesRemaining << L'\n';
  out << L"STATUS: download_time_left=" << m_downloadTimeLeft << L'\n';
  // The first getter call fills all three lists, so downloads and uploads come from the same
  // fetch. The diff statuses are fetched as well but not printed.
  for (const auto& entry : getActiveDownloads()) out << L"\n    STATUS: active download " << entry;
  for (const auto& entry : getActiveUploads()) out << L"\n    STATUS: active upload " << entry;
  out << L'\n';
  return out;
}

std::wstring ZrStatusEvent::formatBandwidth(uint32_t kilobitsPerSecond) {
  // The shift drops any remainder, so a rate below one full kilobyte per second shows as 0 KB/s.
  const uint32_t kilobytes = kilobitsPerSecond >> kBitsPerByteShift;
  std::wostringstream out;
  if (kilobytes <= kMaxKilobytesShown) {
    out << kilobytes << L" KB/s";
  } else {
    // No fixed format is set, so the precision counts significant digits in total, not digits
    // after the point.
    out.precision(kMegabytePrecision);
    out << static_cast<float>(kilobytes) / static_cast<float>(kKilobytesPerMegabyte) << L" MB/s";
  }
  return out.str();
}

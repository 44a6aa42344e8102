#pragma once
// ZrStatusEvent ("sync_status"): the sync status that the sync status
// manager publishes once a second to every ZrStatusListener: whether the
// client is connected and syncing metadata, what the folder watcher and the
// scanner are working on, the bandwidths, and the counts, bytes and time
// left of the pending uploads and downloads. The lists of active transfers
// are taken from the provider only when a reader first asks for them
// (fill), so that an event nobody reads costs no copy of the lists.
//
// Thread-safety: fields 1-13 are written before the event is posted and
// only read afterwards. The listeners of one event may read it on several
// threads at once: fill takes the event's lock, so the lists are filled
// exactly once and, once fill has returned, never change again; every
// reader of the lists calls fill (or a getter that does) first.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "event/zrdiffuploadstatusentry.h"
#include "event/zrplatformevent.h"
#include "event/zrtransferstatusentry.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrFileTransferInfoProvider;

class ZrStatusEvent : public ZrPlatformEvent {
 public:
  // Rates up to this many kilobytes per second are written in KB/s.
  static constexpr uint32_t kMaxKilobytesShown = 1024;
  static constexpr uint32_t kKilobytesPerMegabyte = 1024;
  // Kilobits to kilobytes.
  static constexpr int kBitsPerByteShift = 3;
  // Significant digits of a rate written in MB/s.
  static constexpr int kMegabytePrecision = 2;

  ZrStatusEvent(bool connected, bool metasync, std::wstring fswatch, std::wstring fsscan, int32_t uploadBw,
                int32_t downloadBw, uint32_t uploadCount, int64_t uploadBytesRemaining, int64_t uploadTimeLeft,
                uint32_t downloadCount, int64_t downloadBytesRemaining, int64_t downloadTimeLeft,
                ZrFileTransferInfoProvider* provider);
  ~ZrStatusEvent() override;

  // When the lists have not been filled and there is a provider, asks it
  // for the active uploads, the active downloads and the differential
  // statuses; marks the lists filled in any case. Only the first call does
  // anything.
  void fill();
  // fill, then the list.
  const std::vector<ZrTransferStatusEntry>& getActiveUploads();
  const std::vector<ZrTransferStatusEntry>& getActiveDownloads();
  const std::vector<ZrDiffUploadStatusEntry>& getDiffStatuses();
  bool isFilled() const;

  // The text form: the "STATUS: ..." lines of the fields, then (after fill)
  // one line per active download and upload.
  std::wostream& dump(std::wostream& out);

  // A rate in kilobits per second as text: up to 1024 kilobytes per second
  // "N KB/s" (truncated), above that megabytes per second with two
  // significant digits, "1.5 MB/s".
  static std::wstring formatBandwidth(uint32_t kilobitsPerSecond);

  const bool m_connected;
  const bool m_metasync;
  const std::wstring m_fswatch;
  const std::wstring m_fsscan;
  // Kilobits per second.
  const int32_t m_uploadBw;
  const int32_t m_downloadBw;
  // Pending uploads, the active one included.
  const uint32_t m_uploadCount;
  const int64_t m_uploadBytesRemaining;
  // Estimated seconds.
  const int64_t m_uploadTimeLeft;
  const uint32_t m_downloadCount;
  const int64_t m_downloadBytesRemaining;
  const int64_t m_downloadTimeLeft;
  // Not owned; outlives the event. May be null.
  ZrFileTransferInfoProvider* const m_provider;

 private:
  mutable ZrMutex m_fillLock;
  // Written by the one fill that finds m_filled clear, under m_fillLock;
  // read only after fill has returned.
  std::vector<ZrTransferStatusEntry> m_activeUploads;
  std::vector<ZrTransferStatusEntry> m_activeDownloads;
  std::vector<ZrDiffUploadStatusEntry> m_diffStatuses;
  bool m_filled ZR_GUARDED_BY(m_fillLock) = false;
};

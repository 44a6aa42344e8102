#pragma once
// ZrPhotosStatusManager: the client's connection state and transfer rates as
// the photo views show them. The client's datastore hands it every sync
// status event (onSyncEvent); it keeps the connected flag, both rates in
// kilobits per second and their texts ("12 KB/s", "1.5 MB/s"), and tells its
// listener (the client's file module) the photo status text. While the
// photo library is loading (from construction on; nothing clears it yet)
// that text is "Loading...". A disabled manager keeps the rates but tells
// the listener nothing.
//
// The process has one (instance(), made on first use, never freed); tests
// build their own. Logger "libclient.status".
//
// Thread safety: every operation may be called from any thread. The
// listener is called after the lock is released, so it may call the
// manager; it is not owned and must outlive the manager's use of it: clear
// it (setListener(nullptr)) before it goes and while no sync event is
// being delivered.

#include <cstdint>
#include <string>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrLogger;
class ZrPhotosStatusListener;
class ZrStatusEvent;

class ZrPhotosStatusManager {
 public:
  static constexpr wchar_t kLoadingText[] = L"Loading...";

  static ZrPhotosStatusManager* instance();

  ZrPhotosStatusManager();
  ZrPhotosStatusManager(const ZrPhotosStatusManager&) = delete;
  ZrPhotosStatusManager& operator=(const ZrPhotosStatusManager&) = delete;
  ~ZrPhotosStatusManager();

  // Takes the event's connected flag and rates, writes the rates' texts
  // and, when enabled and a listener is set, hands it the status text.
  void onSyncEvent(const ZrStatusEvent& event) ZR_EXCLUDES(m_lock);

  // Not owned; null clears it.
  void setListener(ZrPhotosStatusListener* listener) ZR_EXCLUDES(m_lock);
  void setEnabled(bool enabled) ZR_EXCLUDES(m_lock);

  bool isConnected() ZR_EXCLUDES(m_lock);
  // The rates of the last event in kilobits per second.
  uint32_t getUploadRate() ZR_EXCLUDES(m_lock);
  uint32_t getDownloadRate() ZR_EXCLUDES(m_lock);
  // Copies of the rates' texts; empty before the first event.
  std::wstring getUploadRateText() ZR_EXCLUDES(m_lock);
  std::wstring getDownloadRateText() ZR_EXCLUDES(m_lock);

 private:
  ZrLogger* const m_log;

  ZrMutex m_lock;
  bool m_enabled ZR_GUARDED_BY(m_lock) = true;
  bool m_connected ZR_GUARDED_BY(m_lock) = false;
  bool m_loading ZR_GUARDED_BY(m_lock) = true;
  uint32_t m_uploadRate ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_downloadRate ZR_GUARDED_BY(m_lock) = 0;
  std::wstring m_uploadRateText ZR_GUARDED_BY(m_lock);
  std::wstring m_downloadRateText ZR_GUARDED_BY(m_lock);
  ZrPhotosStatusListener* m_listener ZR_GUARDED_BY(m_lock) = nullptr;
};

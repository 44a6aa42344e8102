#pragma once
// ZRIMPL::ZrFsSyncDownloadProgressListenerAdapter: the engine's download
// progress callback over the application's one current
// ZR::ZrFsSyncDownloadProgressListener: the end of a download it asked for
// is passed on as the object's id text and the engine's flag.
//
// Thread safety: the listener is replaced from the application's thread and
// read on the engine's download threads (atomically).

#include <atomic>

#include "download/zrfsfiledownloadprogresslistener.h"

namespace ZR {
class ZrFsSyncDownloadProgressListener;
}

namespace ZRIMPL {

class ZrFsSyncDownloadProgressListenerAdapter : public ZrFsFileDownloadProgressListener {
 public:
  ZrFsSyncDownloadProgressListenerAdapter() = default;

  void handleDownloadProgressUpdate(const ZrDsId& id, bool failed) override;

  void setListener(ZR::ZrFsSyncDownloadProgressListener* listener) { m_listener.store(listener); }
  ZR::ZrFsSyncDownloadProgressListener* getListener() const { return m_listener.load(); }

 private:
  std::atomic<ZR::ZrFsSyncDownloadProgressListener*> m_listener{nullptr};
};

}  // namespace ZRIMPL

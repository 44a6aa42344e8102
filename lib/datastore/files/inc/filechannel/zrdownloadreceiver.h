#pragma once
// ZrDownloadReceiver: the client end's file saver of a download. Progress is
// posted as a ZrFileTransferStatusEvent (download progress) at most once a
// second, except the final position (the total size), which is always
// posted; the progress of differential sync's own transfers ("signature",
// "delta") goes to the diff sync manager instead. Completion hands the group to a ZrDownloadCompletionTask on the
// channel's task group; failure hands it to the channel's download failure
// (fatal unless the code is 4). A receiver destroyed before either (the
// channel dropped its response handlers) commits what it stored and runs
// the completion with the bytes written so far, so that the partial
// download is recorded.
//
// Thread safety: as ZrFileSaver: on the connection's input thread, one call
// at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "filechannel/zrfilesaver.h"
#include "util/zrclock.h"

class ZrDownloadReceiver : public ZrFileSaver {
 public:
  // The least time between two progress events.
  static constexpr std::chrono::milliseconds kProgressInterval{1000};

  ZrDownloadReceiver(ZrFileChannel* channel, std::unique_ptr<ZrFileGroup> group, const std::wstring& key,
                     int64_t offset, int64_t count);
  ~ZrDownloadReceiver() override;

  void failure(const ZrFileChanStatus& status) override;
  void completion() override;
  void progress(int64_t position) override;
  // A download goes on to its place in the folder, not to a reader here.
  bool dropsStoredFromCache() const override { return true; }

 private:
  // When the last progress event was posted; none yet at first.
  std::optional<ZrClock::TimePoint> m_lastReport;
};

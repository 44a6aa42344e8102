#pragma once
// ZR::ZrFsSyncDownloadProgressListener: the host's listener for the progress of
// a download it asked for. Called on an engine thread.

namespace ZR {

class ZrFsSyncDownloadProgressListener {
 public:
  ZrFsSyncDownloadProgressListener() = default;
  ZrFsSyncDownloadProgressListener(const ZrFsSyncDownloadProgressListener&) = default;
  ZrFsSyncDownloadProgressListener& operator=(const ZrFsSyncDownloadProgressListener&) = default;
  virtual ~ZrFsSyncDownloadProgressListener() = default;

  virtual void downloadProgress(const wchar_t* path, bool flag) = 0;
};

}  // namespace ZR

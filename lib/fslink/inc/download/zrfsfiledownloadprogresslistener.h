#pragma once
// ZrFsFileDownloadProgressListener: told when a download it waits for
// (an on-demand opener of the virtual drive, the client SDK's adapter)
// ends: failed is true unless the file was put in place with its record.
//
// Thread safety: called on the download listener's callback group or on
// the thread that ended the download; the implementation guards its own
// state.

class ZrDsId;

class ZrFsFileDownloadProgressListener {
 public:
  virtual ~ZrFsFileDownloadProgressListener() = default;
  virtual void handleDownloadProgressUpdate(const ZrDsId& id, bool failed) = 0;
};

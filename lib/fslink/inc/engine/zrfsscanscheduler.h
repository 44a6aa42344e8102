#pragma once
// ZrFsScanScheduler: how the parts of change detection ask the scanner to
// rescan a folder or to drop the scans queued at and below one. The
// scanner (ZrFsScanner) implements it.
//
// Thread safety: any thread; the exclusion trie calls cancelScan under its
// own lock (trie, then scanner).

class ZrFsFilePath;

class ZrFsScanScheduler {
 public:
  virtual ~ZrFsScanScheduler() = default;

  virtual void scheduleScan(const ZrFsFilePath& path) = 0;
  virtual void cancelScan(const ZrFsFilePath& path) = 0;
};

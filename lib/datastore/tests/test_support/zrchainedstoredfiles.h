#pragma once
// ChainedStoredFiles: the stored-file reader and sizer of a test whose
// stored files live in two storage managers of one process (the two ends
// of a file channel, or two clients): a key is read and sized from the
// first manager, and from the second when the first does not have it.
// While installed it is the process's reader and sizer; the ones it
// replaced come back when it is uninstalled or destroyed.
//
// It records the offset of every read it is asked to open, and can make
// the reads it opens fail after a number of bytes, as a connection that
// fails mid-transfer would.
//
// Thread safety: reads and sizes come on connection threads while the test
// thread sets the limit and reads the offsets; install() and uninstall()
// on the test thread only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message/zrstoredfilesizer.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "protocol/zrstoredfilereader.h"
#include "storageprovider/zrstoredfileaccess.h"

class ZrStorageManager;
class ZrStorageTxn;

namespace zrtest {

class ChainedStoredFiles : public ZrStoredFileReader, public ZrStoredFileSizer {
 public:
  ChainedStoredFiles(ZrStorageManager& first, ZrStorageManager& second) : m_first(first), m_second(second) {}
  // Uninstalls.
  ~ChainedStoredFiles() override;
  ChainedStoredFiles(const ChainedStoredFiles&) = delete;
  ChainedStoredFiles& operator=(const ChainedStoredFiles&) = delete;

  // Puts this in use as the reader and the sizer; uninstall() puts back
  // the ones in use before. Each does nothing when already done.
  void install();
  void uninstall();

  int32_t createReadTxn(const std::wstring& key, int64_t offset, std::unique_ptr<ZrStorageTxn>& txn) override;
  int32_t getStoredFileSize(const std::wstring& key, int64_t& size) override;
  // Throws ZrStorageException (status, text).
  void throwStorageError(int32_t status, const std::wstring& text) override;

  // The offsets of the reads asked for, in order.
  std::vector<int64_t> readOffsets();
  // From now on a read opened fails once it has read this many bytes
  // (negative: no limit).
  void failReadsAfter(int64_t bytes) { m_limit.store(bytes); }

 private:
  ZrStoredFileAccess m_first;
  ZrStoredFileAccess m_second;
  std::atomic<int64_t> m_limit{-1};
  ZrMutex m_lock;  // guards m_offsets
  std::vector<int64_t> m_offsets ZR_GUARDED_BY(m_lock);
  bool m_installed = false;
  ZrStoredFileReader* m_previousReader = nullptr;
  ZrStoredFileSizer* m_previousSizer = nullptr;
};

}  // namespace zrtest

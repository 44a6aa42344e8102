#pragma once
// ZrFileURLDevice: the URL device for "file" URLs. It reads and writes the
// local file named by the URL's path, so URL handles, storage transactions
// and URL-to-URL copies treat local files and web resources alike.
//
// The offset is, for reading, where reading starts and, for writing, the size
// the file must already have: 0 starts a new file, any other value appends to
// an existing file of exactly that size (resuming an interrupted transfer).
// Writing creates missing parent folders. A new file (offset 0) is written to
// a temporary file beside its name, synced and renamed into place when the
// device closes, and the folder is synced after the rename: the name never
// shows a torn file, and an old file stays whole until its replacement is
// complete; a close with abort removes the temporary file and keeps the old
// one. While a new file is written, the kernel is asked to start writing
// each kWritebackWindow bytes out as soon as they are written, so the sync
// at close waits only for the last of them; the sync itself is unchanged.
// Asked to (dropWrittenFromCache, or for every device of the process by
// setKeepsBulkOutOfCache), past the first kDropBehindFrom bytes of a new
// file, each window is waited for once the next one has been started and
// is then dropped from the page cache: a large file goes to the disk
// through a few windows of memory rather than through as much fresh cache
// as it is long (the kernel drops only pages already written). A failure
// seen by that wait fails the sync at close, as a failed sync does. With
// setKeepsBulkOutOfCache, a file read front to back past kDropBehindFrom
// leaves the page cache a window behind the reading too (what was read is
// clean; the read-ahead stays).
// An append is written in place, so the bytes of an interrupted resumed
// transfer stay for the next one to resume; a completed append is synced
// when the device closes, and a failed sync fails the close. A symbolic link
// at the path is never written through: a new file replaces the link itself
// (whether its target exists or not), and an append through a link is
// refused.
//
// Paths are native: a path must be absolute ("/" first) to be read or
// written. open fails
// with ZrStorageException status 2 (cannot write or open as asked) or 3 (the
// file does not exist); read and write report errors by -1 and never throw.
// Lines go to "datastore.url.device.file", throws to "datastore.url.handle".
//
// Thread safety: one handle and one thread at a time; no lock is taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "url/zrurldevice.h"

class ACE_FILE_IO;

class ZrFileURLDevice : public ZrURLDevice {
 public:
  // The most one kernel copy call is asked to move.
  static constexpr int64_t kKernelCopyStep = int64_t{1} << 30;
  // The buffer of a copy the kernel cannot do.
  static constexpr size_t kCopyBufferBytes = size_t{4} << 20;
  // Bytes of a new file written before their writeback is started.
  static constexpr int64_t kWritebackWindow = int64_t{8} << 20;
  // Bytes of a new file kept in the page cache as they are written; the
  // rest is dropped behind the writeback.
  static constexpr int64_t kDropBehindFrom = int64_t{64} << 20;

  ZrFileURLDevice(const ZrURL& url, int64_t offset);
  ~ZrFileURLDevice() override;

  bool open(ZrURLMode mode) override;
  // Closes the file. After a write that replaces a file, completes the
  // replacement (synced, renamed into place) unless abort is set; after an
  // append, syncs the file unless abort is set; a failure to do so throws
  // status 2.
  void close(bool abort) override;
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override;
  int64_t write(ZrBufPosition& from, int64_t count) override;
  // The file's size, -1 when it cannot be queried.
  int64_t getSize() override;
  // Size, and exists and confirmed both set when the file could be queried.
  void getSizeInfo(ZrURLStat& info) override;
  int64_t getLength() override { return getSize(); }
  // The last-write time, 0 when the file cannot be queried.
  int64_t getModificationTime() override;
  // False with size -1 and time 0 when the file cannot be queried.
  bool stat(int64_t& size, int64_t& modificationTime) override;
  void dropWrittenFromCache() override { m_dropBehind = true; }
  // For every file device of the process from now on: the bulk of large
  // files written and read stays out of the page cache (a service whose
  // stored files are read again, if at all, long after). Off by default.
  static void setKeepsBulkOutOfCache(bool keeps);

  // Copies the rest of the source (open for reading, from its position) to
  // the end of this file (open for writing), inside the kernel where it can
  // (copy_file_range, else sendfile) and through a large buffer where it
  // cannot (another file system, an append, a kernel without them). Asks for
  // at most step bytes at a time and calls progress with the total copied
  // after each step. Returns the total, or -1 on failure (logged); never
  // throws. The file is synced once, when the device closes.
  int64_t copyFrom(ZrFileURLDevice& source, int64_t step, const std::function<void(int64_t copied)>& progress);

  const std::wstring& getPath() const { return m_path; }

 private:
  void openForWriting(int& flags);
  // Counts written bytes of a replacing write and starts the writeback of
  // each kWritebackWindow of them.
  void startWriteback(int64_t written);
  // Waits for the writeback of the window before the one just started and
  // drops its pages, once past kDropBehindFrom.
  void dropBehind(int64_t startedFrom);
  // Counts read bytes and drops what lies a window behind the position.
  void dropRead(int64_t read);
  // Throws a ZrStorageException logged at the caller's line.
  [[noreturn]] void raise(int32_t status, const std::wstring& message, const char* file, int line);

  std::wstring m_path;
  int64_t m_offset;
  std::unique_ptr<ACE_FILE_IO> m_file;
  bool m_isOpen = false;
  // Whether written windows past kDropBehindFrom leave the page cache.
  bool m_dropBehind = false;
  // The temporary file of a replacing write; empty otherwise.
  std::wstring m_tempPath;
  // Whether the file is open for an append in place.
  bool m_appending = false;
  // Of a replacing write: where the bytes whose writeback has not been
  // started begin, and how many there are.
  int64_t m_writebackFrom = 0;
  int64_t m_writebackPending = 0;
  // Where the window whose writeback was started last begins.
  int64_t m_lastWindowFrom = 0;
  // Of a read with drop-behind: the position, and where the pages still
  // cached begin.
  int64_t m_readAt = 0;
  int64_t m_readKeptFrom = 0;
  // The error a wait for written bytes saw (0: none); the sync at close
  // fails with it.
  int m_writebackError = 0;
};

#pragma once
// ZrURLHandle: uniform byte-stream access to a file named by a URL, whether it
// lies on the local disk ("file") or on a web storage server ("http",
// "https"). The handle owns one device (ZrURLDevice::create picks it by the
// URL's protocol) and offers open, read, write, close, size queries and a
// URL-to-URL copy with progress reports.
//
// Each handle either throws or returns codes, chosen at construction: with
// noException unset a failure is thrown as ZrStorageException (status 1 for
// URL and mode errors, 2 for read and write failures), with it set nothing
// leaves open, read, write, close or the size queries: open and write return
// false, read, getSize and getLength -1, stat false, and the failure is
// logged at level 5 with ", status <n>" appended. Log lines go to
// "datastore.url.handle"; they and the failure messages name the URL by its
// loggable form (ZrURL::getLoggableURL).
//
// A handle is closed after construction; open (or the implicit open of read,
// write and getLength) opens it for reading or writing. Writing after an
// open for reading fails; reading after an open for writing is allowed.
// Destroying an open handle closes it with abort set and never throws.
//
// Thread safety: open, read, write and close are serialised by the handle's
// mutex, so one handle may be shared by threads (for instance a
// progress reporter and a transfer thread); the size queries go to the device
// without it. Different handles are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/zrmutex.h"
#include "url/zrurl.h"
#include "url/zrurldevice.h"

class ZrBufPosition;
class ZrURLCopyListener;

class ZrURLHandle {
 public:
  // Device calls allowed for one write before it counts as failed.
  static constexpr int kWriteBudget = 100;

  // Creates the device for the URL with the offset and size (throws
  // ZrStorageException for an unknown protocol, whatever noException says).
  ZrURLHandle(const ZrURL& url, int64_t offset, int64_t size, bool noException);
  // Takes a device built by the caller.
  ZrURLHandle(const ZrURL& url, std::unique_ptr<ZrURLDevice> device, bool noException);
  ~ZrURLHandle();
  ZrURLHandle(const ZrURLHandle&) = delete;
  ZrURLHandle& operator=(const ZrURLHandle&) = delete;

  // Opens the device. Already open: logs "<url> already opened" at level 5
  // and returns true.
  bool open(ZrURLMode mode);
  // Reads up to cbSize bytes at the position, asking the device until the
  // count is reached or it reports the end. Returns the count (0 at once for
  // a request of 0 or less), -1 on failure without exceptions.
  int64_t read(ZrBufPosition& to, int64_t cbSize);
  // Writes count bytes from the position, with at most kWriteBudget device
  // calls. False on failure without exceptions.
  bool write(ZrBufPosition& from, int64_t count);
  // Closes the device when open (abort gives up a write). Without
  // exceptions, false when the device could not close cleanly (an upload the
  // server did not confirm, a file that could not be put in place).
  bool close(bool abort);

  int64_t getSize();
  // Opens for reading first when not open.
  int64_t getLength();
  bool stat(int64_t& size, int64_t& modificationTime);
  // Fills the record; leaves it untouched on failure without exceptions.
  void getSizeInfo(ZrURLStat& info);
  // Attaches a narrow text to the device (the storage layer's key).
  void setDeviceTag(const std::string& tag);
  // The device drops the bulk of a large new file from the page cache once
  // written out (ZrURLDevice::dropWrittenFromCache); before writing.
  void dropWrittenFromCache();

  // Copies the whole source to the destination, reading up to a chunk at a
  // time (the listener's size, else 1 MiB; a source that has received more,
  // such as an http download, hands that over too) and writing what was
  // read. Progress is reported every listener interval whole chunks of data
  // (the last, shorter chunk counts as one), with the bytes those chunks
  // hold. True only when the source's end was reached and every write
  // succeeded.
  // A failed copy closes the destination with abort, so a write that would
  // replace a file gives up instead of completing with part of the data.
  static bool copy(ZrURLHandle& source, ZrURLHandle& destination, ZrURLCopyListener* listener);

  const ZrURL& getURL() const { return m_url; }
  bool isOpen() const { return m_bOpen; }
  bool getNoException() const { return m_bNoException; }

 private:
  // How many bytes a read may give: at most the count asked (read), or all
  // the device has received (the copy, which takes every byte).
  enum class ReadLimit { kExact, kMayPass };
  int64_t readBytes(ZrBufPosition& to, int64_t cbSize, ReadLimit limit);
  bool openLocked(ZrURLMode mode) ZR_REQUIRES(m_mutex);
  // Throws the storage failure, or without exceptions logs it with its status.
  void fail(int32_t status, const std::wstring& message, const char* file, int line);

  bool m_bOpen = false;
  ZrURLMode m_mode ZR_GUARDED_BY(m_mutex) = ZrURLMode::kRead;
  bool m_bNoException;
  ZrURL m_url;
  std::unique_ptr<ZrURLDevice> m_device;
  ZrMutex m_mutex;
};

// Reads at most min(n, the position's writable span) bytes from the handle
// at the position; the handle's read result. Lets connection code read file
// contents straight into a message buffer.
int64_t fillFromUrlHandle(ZrBufPosition& to, ZrURLHandle& handle, size_t n);

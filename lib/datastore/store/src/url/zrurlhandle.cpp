/*
 * Puts reading, writing, size queries and copying on top of a ZrURLDevice, with a choice of how
 * errors are reported. With m_bNoException set, a ZrStorageException from the device is logged and
 * becomes false or -1; otherwise it reaches the caller. m_mutex guards the open state and mode,
 * and the methods that hold it open the handle through openLocked(). Reads and writes open a
 * closed handle on demand, and copy() drives two handles through the same calls.
 */
#include "url/zrurlhandle.h"

#include <algorithm>

#include "buf/zrbuf.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "storage/zrstorageexception.h"
#include "url/zrfileurldevice.h"
#include "url/zrurlcopylistener.h"

namespace {

ZrLogger* handleLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

}  // namespace

// Passes the place of the failure on to the log. fail() returns when exceptions are off, so each
// use is followed by a return of the error value.
#define ZR_URL_FAIL(status, message) fail((status), (message), ZR_SOURCE_FILE, __LINE__)

// The flag doesn't cover construction: an unsupported protocol throws from ZrURLDevice::create()
// even with noException set.
ZrURLHandle::ZrURLHandle(const ZrURL& url, int64_t offset, int64_t size, bool noException)
    : m_bNoException(noException), m_url(url), m_device(ZrURLDevice::create(url, offset, size)) {
  ZR_LOG(handleLog(), ZR_LOG_DEBUG2,
         L"ZrURLHandle(): url " << m_url << L", bNoException " << (noException ? 1 : 0) << L", cSize " << size);
}

ZrURLHandle::ZrURLHandle(const ZrURL& url, std::unique_ptr<ZrURLDevice> device, bool noException)
    : m_bNoException(noException), m_url(url), m_device(std::move(device)) {
  ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"ZrURLHandle(): url " << m_url << L", bNoException " << (noException ? 1 : 0));
}

ZrURLHandle::~ZrURLHandle() {
  try {
    // A handle still open here was never completed, so the device is told to abort. Callers who
    // want their written data kept call close(false) first. An exception leaving a destructor
    // would end the process, hence the catch for all types.
    close(true);
  } catch (...) {
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, L"Exception caught during close in ZrURLHandle destructor - ignored");
  }
}

void ZrURLHandle::fail(int32_t status, const std::wstring& message, const char* file, int line) {
  if (!m_bNoException) {
    ZrStorageException e(status, message);
    ZrException::logThrow(e, file, line, handleLog());
    throw e;
  }
  ZR_LOG(handleLog(), ZR_LOG_ERROR, file << L":" << line << L" " << message << L", status " << status);
}

bool ZrURLHandle::open(ZrURLMode mode) {
  ZrMutexLock guard(m_mutex);
  return openLocked(mode);
}

// The caller holds m_mutex. On an open handle it returns true and keeps the earlier mode, whatever
// mode is asked for now. m_mode and m_bOpen change only once the device has opened.
bool ZrURLHandle::openLocked(ZrURLMode mode) {
  if (m_bOpen) {
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, m_url << L" already opened");
    return true;
  }
  bool opened = false;
  try {
    opened = m_device->open(mode);
  } catch (const ZrStorageException&) {
    if (!m_bNoException) throw;
    return false;
  }
  if (!opened) return false;
  ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"URL " << m_url << L" opened");
  m_mode = mode;
  m_bOpen = true;
  return true;
}

int64_t ZrURLHandle::read(ZrBufPosition& to, int64_t cbSize) { return readBytes(to, cbSize, ReadLimit::kExact); }

// Calls the device until cbSize bytes are in or it returns 0 for the end of the data. Asked for
// 100, device reads of 60 and 40 return 100, while 60 and then 0 return 60. With kMayPass one
// device read may give more than was asked, so the total can exceed cbSize. An error gives -1 even
// if earlier rounds already put bytes into the buffer.
int64_t ZrURLHandle::readBytes(ZrBufPosition& to, int64_t cbSize, ReadLimit limit) {
  ZrMutexLock guard(m_mutex);
  ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"read, cbSize " << cbSize);
  if (!m_bOpen) {
    ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"Handle not open, opening.");
    openLocked(ZrURLMode::kRead);
  }
  int64_t remaining = cbSize;
  int64_t total = 0;
  while (remaining > 0) {
    // Stays -1 when an exception is swallowed below, which leads into the error branch.
    int64_t n = -1;
    try {
      n = limit == ReadLimit::kExact ? m_device->read(to, remaining) : m_device->readAvailable(to, remaining);
    } catch (const ZrStorageException&) {
      if (!m_bNoException) throw;
    }
    if (n < 0 || (limit == ReadLimit::kExact && n > remaining)) {
      ZR_URL_FAIL(ZrStorageException::kIoError, L"Read error " + m_url.getLoggableURL());
      return -1;
    }
    remaining -= n;
    total += n;
    ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"read " << n << L" bytes from device, " << total << L" bytes total.");
    if (remaining <= 0) {
      ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"Buffer full, returning " << total);
      return total;
    }
    if (n == 0) {
      ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"EOF, returning " << total);
      return total;
    }
  }
  // Reached only when cbSize is zero or negative.
  return 0;
}

// Repeats device writes until count bytes are gone, since a device may take fewer than offered. At
// most kWriteBudget device calls are made, which also stops a device that keeps taking 0 bytes.
// The budget is checked only while bytes remain, so a last permitted call that finishes the count
// still succeeds.
bool ZrURLHandle::write(ZrBufPosition& from, int64_t count) {
  ZrMutexLock guard(m_mutex);
  if (!m_bOpen && !openLocked(ZrURLMode::kWrite)) return false;
  if (m_mode == ZrURLMode::kRead) {
    ZR_URL_FAIL(ZrStorageException::kInvalid, L"Attempting to write a read-only URL " + m_url.getLoggableURL());
    return false;
  }
  int budget = kWriteBudget;
  int64_t remaining = count;
  while (remaining > 0) {
    ZR_LOG(handleLog(), ZR_LOG_DEBUG2, remaining << L" bytes left.");
    if (budget == 0) {
      ZR_URL_FAIL(ZrStorageException::kIoError,
                  ZR_MSG(L"write failed - " << kWriteBudget << L" short writes " << m_url));
      return false;
    }
    --budget;
    int64_t n = -1;
    try {
      n = m_device->write(from, remaining);
    } catch (const ZrStorageException&) {
      if (!m_bNoException) throw;
    }
    ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"Wrote " << n << L" bytes to device.");
    if (n < 0 || n > remaining) {
      ZR_URL_FAIL(ZrStorageException::kIoError, L"Write error " + m_url.getLoggableURL());
      return false;
    }
    remaining -= n;
  }
  return true;
}

bool ZrURLHandle::close(bool abort) {
  ZrMutexLock guard(m_mutex);
  ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"ZrURLHandle::close(), m_bOpen is " << (m_bOpen ? 1 : 0));
  if (!m_bOpen) return true;
  // Cleared before the device is closed: if that throws, the destructor finds the handle closed
  // and doesn't close the device again.
  m_bOpen = false;
  try {
    m_device->close(abort);
  } catch (const ZrStorageException& e) {
    if (!m_bNoException) throw;
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, e.message() << L", status " << e.getStatus());
    return false;
  }
  return true;
}

// Asks the device without opening the handle, unlike getLength(), which opens it for reading
// first. With exceptions off, -1 means failure.
int64_t ZrURLHandle::getSize() {
  try {
    return m_device->getSize();
  } catch (const ZrStorageException& e) {
    if (!m_bNoException) throw;
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, e.message() << L", status " << e.getStatus());
    return -1;
  }
}

int64_t ZrURLHandle::getLength() {
  ZrMutexLock guard(m_mutex);
  if (!m_bOpen) {
    ZR_LOG(handleLog(), ZR_LOG_DEBUG2, L"Handle not open, opening.");
    if (!openLocked(ZrURLMode::kRead)) return -1;
  }
  try {
    return m_device->getLength();
  } catch (const ZrStorageException& e) {
    if (!m_bNoException) throw;
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, e.message() << L", status " << e.getStatus());
    return -1;
  }
}

bool ZrURLHandle::stat(int64_t& size, int64_t& modificationTime) {
  try {
    return m_device->stat(size, modificationTime);
  } catch (const ZrStorageException& e) {
    if (!m_bNoException) throw;
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, e.message() << L", status " << e.getStatus());
    return false;
  }
}

void ZrURLHandle::getSizeInfo(ZrURLStat& info) {
  try {
    // Filled apart from the caller's object, so info keeps its old contents when the device throws
    // partway.
    ZrURLStat found;
    m_device->getSizeInfo(found);
    info = found;
  } catch (const ZrStorageException& e) {
    if (!m_bNoException) throw;
    ZR_LOG_LOC(handleLog(), ZR_LOG_ERROR, e.message() << L", status " << e.getStatus());
  }
}

void ZrURLHandle::setDeviceTag(const std::string& tag) { m_device->setTag(tag); }

void ZrURLHandle::dropWrittenFromCache() { m_device->dropWrittenFromCache(); }

// Copies the whole source, in the kernel between two local files and through a one-chunk buffer
// otherwise. It succeeds only if the source reached its end, every byte was written and the
// destination closed without error. The two must be different handles, as both mutexes are taken
// together. An exception from a read or write leaves closing to the destructors, which abort.
bool ZrURLHandle::copy(ZrURLHandle& source, ZrURLHandle& destination, ZrURLCopyListener* listener) {
  if (!source.open(ZrURLMode::kRead)) return false;
  if (!destination.open(ZrURLMode::kWrite)) return false;

  uint32_t chunkSize = listener ? listener->getChunkSize() : ZrURLCopyListener::kDefaultChunkSize;
  // A chunk size of 0 would divide by zero in the remainder below; the interval is kept at 1 or
  // more for the same reason.
  if (chunkSize == 0) chunkSize = ZrURLCopyListener::kDefaultChunkSize;
  const int64_t chunk = chunkSize;
  const int64_t total = source.getSize();
  const uint32_t interval = listener ? std::max<uint32_t>(1, listener->getProgressInterval()) : 1;
  int64_t copied = 0;
  uint64_t chunks = 0;
  bool written = true;
  // Progress counts whole chunks of the data, whatever the reads gave.
  const auto reportWholeChunks = [&] {
    // With chunks of 100 and an interval of 2, a jump of copied from 0 to 250 passes chunks 1 and
    // 2 and reports 200 once; the other 50 wait for more data or the end.
    while (listener && copied >= static_cast<int64_t>(chunks + 1) * chunk) {
      ++chunks;
      if (chunks % interval == 0) listener->progress(static_cast<int64_t>(chunks) * chunk, total);
    }
  };

  // n: the last read's result; 0 once the source has ended.
  int64_t n = 0;
  auto* fromFile = dynamic_cast<ZrFileURLDevice*>(source.m_device.get());
  auto* toFile = dynamic_cast<ZrFileURLDevice*>(destination.m_device.get());
  // Taking both mutexes in one step keeps two copies in opposite directions from blocking each
  // other. They are released with this block, before close() locks them again.
  if (fromFile && toFile) {
    // Local file to local file: the kernel moves the bytes, in chunks when
    // someone follows the progress.
    std::scoped_lock guard(source.m_mutex, destination.m_mutex);
    // On success n stays 0, as after a source read to its end, so the code after both branches
    // treats the two ways alike.
    const int64_t result =
        toFile->copyFrom(*fromFile, listener ? chunk : ZrFileURLDevice::kKernelCopyStep, [&](int64_t done) {
          copied = done;
          reportWholeChunks();
        });
    if (result < 0) {
      n = -1;
      written = false;
    }
  } else {
    // Each round reads up to the next chunk boundary (a source may give all
    // it has received, which can be more), writes all of it and starts the
    // buffer again from its first chunk: seekable, so its memory is reused
    // and stays warm, and every byte is copied into it once. Bytes an
    // earlier round left beyond this round's are never read: the write
    // takes exactly the count read.
    ZrBuf buffer(chunkSize, true);
    // Reads advance filled and writes advance drained over the same buffer. Both go back to the
    // start together after each round.
    ZrBufPosition filled(buffer);
    ZrBufPosition drained(buffer);
    for (;;) {
      // Asks only for what completes the current chunk: with chunks of 100 and 250 bytes copied,
      // 50. One short read then doesn't shift the later rounds off the boundaries.
      n = source.readBytes(filled, chunk - copied % chunk, ReadLimit::kMayPass);
      if (n <= 0) break;
      // What one read gave may fill many chunks, more than one write's
      // budget of device calls when the destination takes a chunk a call: it
      // goes a chunk at a time (the round's bytes start a chunk).
      for (int64_t left = n; left > 0 && written; left -= std::min(left, chunk)) {
        // A read of 250 bytes with chunks of 100 goes out as 100, 100 and 50, each with a write
        // budget of its own.
        written = destination.write(drained, std::min(left, chunk));
      }
      if (!written) break;
      filled.rewind();
      drained.rewind();
      copied += n;
      reportWholeChunks();
    }
  }
  // The last, shorter chunk.
  if (listener && n == 0 && copied > static_cast<int64_t>(chunks) * chunk) {
    // The interval applies here too: if this is chunk 3 and the interval is 2, no final progress
    // is reported.
    ++chunks;
    if (chunks % interval == 0) listener->progress(copied, total);
  }

  bool ok = written && n == 0;
  // A failed copy gives up the destination rather than completing it with
  // part of the data.
  if (!destination.close(!ok)) ok = false;
  // The data has been read by now, so a false from this close doesn't change the result.
  source.close(false);
  return ok;
}

// Reads at most n bytes, and no more than the span the buffer offers at this position. The result
// may thus be shorter than n without the source having ended; callers repeat until they have
// enough.
int64_t fillFromUrlHandle(ZrBufPosition& to, ZrURLHandle& handle, size_t n) {
  const size_t span = to.writableSpan(n);
  return handle.read(to, static_cast<int64_t>(span));
}

#undef ZR_URL_FAIL

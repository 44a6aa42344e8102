#pragma once
// ZrURLDevice: the base of the classes that move the bytes of a file named by
// a URL: ZrFileURLDevice for "file" URLs, ZrHttpURLDevice for "http" and
// "https". create picks the class by the URL's protocol (an exact,
// case-sensitive match); any other protocol is refused, so a URL from outside
// reaches no other kind of device.
//
// A device is opened once for reading or writing, read or written through a
// ZrBuf position, and closed. read and write may move fewer bytes than asked
// and report failures by a negative count; open and close (and the size
// queries where a device says so) report failures by throwing
// ZrStorageException. A ZrURLHandle owns one device and adds locking, logging
// and the choice between exceptions and return codes.
//
// Thread safety: a device belongs to one handle and is used by one thread at
// a time; it takes no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "url/zrurl.h"

class ZrBufPosition;

// What a size query found out about a resource.
struct ZrURLStat {
  int64_t size = -1;       // bytes, -1 when unknown
  bool exists = false;     // the resource was found
  bool confirmed = false;  // its existence was confirmed by the source
};

// The direction a URL is opened for. The numbers are the ones log lines and
// stored settings use.
enum class ZrURLMode : uint8_t { kWrite = 0, kRead = 1 };

class ZrURLDevice {
 public:
  explicit ZrURLDevice(const ZrURL& url) : m_url(url) {}
  virtual ~ZrURLDevice() = default;
  ZrURLDevice(const ZrURLDevice&) = delete;
  ZrURLDevice& operator=(const ZrURLDevice&) = delete;

  // The device for the URL's protocol: "file" gives ZrFileURLDevice (url,
  // offset), "http" and "https" ZrHttpURLDevice (url, offset, size). Any
  // other throws ZrStorageException status 1 "Unknown URL scheme <url>".
  // The offset is where reading starts or, for a write, the size the target
  // must already have; the size is the expected total of an upload.
  static std::unique_ptr<ZrURLDevice> create(const ZrURL& url, int64_t offset, int64_t size);

  // Opens for reading or writing; true, or throws.
  virtual bool open(ZrURLMode mode) = 0;
  // Ends the use of the resource; abort gives up a write instead of
  // completing it.
  virtual void close(bool abort) = 0;
  // Reads at most maxBytes into the position's buffer. Returns the count
  // read, 0 at the end, negative on failure.
  virtual int64_t read(ZrBufPosition& to, int64_t maxBytes) = 0;
  // Reads like read, except that a device which has received more than
  // wanted gives all of it at the position instead of keeping the rest for
  // the next read, so the count may exceed wanted. For readers that take
  // every byte anyway (a URL copy), it saves copying bytes twice. By
  // default: read.
  virtual int64_t readAvailable(ZrBufPosition& to, int64_t wanted) { return read(to, wanted); }
  // Writes at most count unread bytes from the position. Returns the count
  // written (those bytes are consumed), negative on failure.
  virtual int64_t write(ZrBufPosition& from, int64_t count) = 0;
  // The size of the resource, -1 when unknown.
  virtual int64_t getSize() = 0;
  virtual void getSizeInfo(ZrURLStat& info) = 0;
  // The length of the open resource, -1 when unknown.
  virtual int64_t getLength() = 0;
  // Seconds since 1970, 0 when unknown.
  virtual int64_t getModificationTime() = 0;
  // Size and modification time; false when the resource cannot be queried.
  virtual bool stat(int64_t& size, int64_t& modificationTime) = 0;
  // Asks a device that writes into the page cache to drop the bulk of a
  // large new file from it once written out (its reader is elsewhere). By
  // default: nothing.
  virtual void dropWrittenFromCache() {}

  const ZrURL& getURL() const { return m_url; }
  bool getNoException() const { return m_noException; }
  void setNoException(bool noException) { m_noException = noException; }
  // A narrow text the owner attaches (the storage layer's tag).
  const std::string& getTag() const { return m_tag; }
  void setTag(const std::string& tag) { m_tag = tag; }

 private:
  ZrURL m_url;
  bool m_noException = false;
  std::string m_tag;
};

/*
 * Picks the device class for a URL by its protocol: file, or http and https; others throw
 * kInvalid.
 */
#include "url/zrurldevice.h"

#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "url/zrfileurldevice.h"
#include "url/zrhttpurldevice.h"

namespace {

ZrLogger* deviceLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.device");
  return logger;
}

ZrLogger* urlHandleLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

}  // namespace

// The caller owns the device. The size goes only to the http device; a file device gets just the
// offset. The error text uses getLoggableURL(), which leaves out user information and query.
std::unique_ptr<ZrURLDevice> ZrURLDevice::create(const ZrURL& url, int64_t offset, int64_t size) {
  ZR_LOG(deviceLog(), ZR_LOG_DEBUG2,
         L"ZrURLDevice::create(): url " << url << L", cSize " << size << L", cOffset " << offset);
  const std::wstring& protocol = url.getProtocol();
  if (protocol == L"file") return std::make_unique<ZrFileURLDevice>(url, offset);
  if (protocol == L"http" || protocol == L"https") return std::make_unique<ZrHttpURLDevice>(url, offset, size);
  ZR_THROW(urlHandleLog(),
           ZrStorageException(ZrStorageException::kInvalid, L"Unknown URL scheme " + url.getLoggableURL()));
}

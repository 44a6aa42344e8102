/*
 * Runs one HTTP download or upload as a libcurl multi transfer that advances only while a caller
 * waits in it. open() prepares the request; reading, writing, asking for the length and closing an
 * upload each set what they wait for and call pump(), which drives perform(), and libcurl then
 * calls back into receive(), send() and header(). Both sides share the lent buffer, the count of
 * bytes still wanted and the state flags. Bytes beyond a read's count stay in an overflow buffer
 * for the next read. The server's verdict on an upload is reported by close(), which throws on
 * failure.
 */
#include "url/zrhttpurldevice.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "buf/zrbuf.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "text/zrunicode.h"
#include "url/zrcurllifecycle.h"
#include "url/zrcurlsecureoptions.h"
#include "url/zrstorageserviceconnector.h"
#include "url/zrstorageserviceconnectorpool.h"
#include "util/zrclock.h"

namespace {

ZrLogger* httpLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.device.http");
  return logger;
}

ZrLogger* throwLog() {
  static ZrLogger* const logger = zrGetLogger(L"datastore.url.handle");
  return logger;
}

// The part of an upload's answer that is kept (enough for the answers the
// storage service gives; a larger body is not stored).
constexpr size_t kMaxUploadResponse = 65536;
// With status 409, a stored body equal to this text makes close() report a data mismatch instead
// of a conflict.
constexpr char kHashMismatch[] = "HASH MISMATCH";

// Bytes libcurl receives from the connection in one call for a download
// (its default is 16 KiB). One call of libcurl's can receive up to 100 of
// these while the connection has more, which bounds what arrives beyond a
// read's count.
constexpr long kReceiveBufferSize = 64 * 1024;

// The longest a single wait for the connection lasts before the time-out is
// checked again.
constexpr int64_t kPollSliceMs = 1000;

CURL* easyOf(void* handle) { return static_cast<CURL*>(handle); }
CURLM* multiOf(void* handle) { return static_cast<CURLM*>(handle); }

// Options every request of the device shares. False when libcurl refuses one.
bool setCommonOptions(CURL* easy, const std::string& url, const std::string& userAgent) {
  const ZrCURLLifecycle* settings = ZrCURLLifecycle::instance();
  // After the first refused option the && chain skips the rest. libcurl copies string options, so
  // the caller's strings need not outlive this call.
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && zrApplySecureCurlOptions(easy, settings->getCaFile(), settings->getPlainHttp()) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L) == CURLE_OK;
  if (ok && !userAgent.empty()) ok = curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
  return ok;
}

}  // namespace

#define ZR_HTTP_LOG(level, expr) ZR_LOG(httpLog(), level, m_prefix << L" " << expr)
#define ZR_HTTP_LOG_LOC(level, expr) ZR_LOG_LOC(httpLog(), level, m_prefix << L" " << expr)

// Nothing is connected here. A negative size means that the upload's length is unknown, which
// turns off the size checks in write() and close().
ZrHttpURLDevice::ZrHttpURLDevice(const ZrURL& url, int64_t offset, int64_t size)
    : ZrURLDevice(url), m_urlText(zr::toNarrow(url.getURL())), m_offset(offset), m_size(size) {
  // Log lines and messages name the URL without its credentials and query.
  m_prefix = ZR_MSG(static_cast<const void*>(this) << L" " << url.getLoggableURL());
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"Creating ZrHttpURLDevice for url " << url.getLoggableURL() << L", cSize " << size
                                                                  << L", cOffset " << offset << L", bNoException "
                                                                  << 0);
}

// An upload that was never closed is aborted here, and no error reaches the caller. After a
// close() m_multi is null and there is nothing left to abort.
ZrHttpURLDevice::~ZrHttpURLDevice() {
  if (m_multi) {
    try {
      close(true);
    } catch (...) {
      // An aborted close only releases the transfer.
    }
  }
  releaseHandles();
}

// Control characters are dropped because a line break in the tag would end the header line early:
// "a\r\nb" becomes "ab".
std::string ZrHttpURLDevice::userAgent() const {
  std::string agent;
  for (char c : getTag()) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) agent += c;
  }
  return agent;
}

// A device can be opened again: the earlier transfer is released and all state of its answer
// cleared before new handles are made. No data moves yet; the request starts with the first
// pump(). Failure to set it up throws with the handles already released.
bool ZrHttpURLDevice::open(ZrURLMode mode) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"open(bReadOnly=" << static_cast<int>(mode) << L")");
  releaseHandles();
  m_readOnly = mode == ZrURLMode::kRead;
  m_closed = m_complete = m_awaitingResponse = m_peekPending = m_sendPaused = false;
  m_writeFailed = m_answerChecked = false;
  m_responseCode = -1;
  m_answer.reset();
  m_sent = 0;
  m_uploadResponse.clear();
  m_overflow.clear();
  m_overflowStart = 0;

  m_multi = curl_multi_init();
  m_easy = curl_easy_init();
  if (!m_multi || !m_easy) {
    releaseHandles();
    ZrStorageException e(ZrStorageException::kInvalid, L"(" + m_prefix + L") Can't initialize CURL multi handle!");
    ZrException::logThrow(e, ZR_SOURCE_FILE, __LINE__, throwLog());
    throw e;
  }

  CURL* easy = easyOf(m_easy);
  curl_easy_reset(easy);
  bool ok = setCommonOptions(easy, m_urlText, userAgent());
  ok = ok && curl_easy_setopt(easy, CURLOPT_MAXREDIRS, -1L) == CURLE_OK;
  if (m_offset > 0) {
    // Offset 100 gives "Range: bytes=100-", which asks for everything from byte 100 to the end.
    m_rangeHeader = "Range: bytes=" + std::to_string(m_offset) + "-";
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"Adding Range header '" << m_rangeHeader << L"'");
  }
  if (m_readOnly) {
    // However steadily bytes trickle in, a download slower than the limit for
    // the whole window fails.
    const ZrCURLLifecycle* settings = ZrCURLLifecycle::instance();
    const uint32_t lowSpeedLimit = settings->getLowSpeedLimit();
    if (lowSpeedLimit > 0) {
      ok = ok && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(lowSpeedLimit)) == CURLE_OK;
      ok = ok &&
           curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings->getLowSpeedTime())) == CURLE_OK;
    }
    // A status of 400 or more makes libcurl fail the download instead of delivering the error page
    // as file data.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveCallback) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (m_offset > 0) m_headers = curl_slist_append(m_headers, m_rangeHeader.c_str());
  } else {
    // Uploads let error answers through, since close() needs the body of a 409 to tell its two
    // meanings apart.
    ok = ok && curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, uploadResponseCallback) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_READFUNCTION, sendCallback) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_READDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L) == CURLE_OK;
    // Without a known size no length is announced, and the body ends when send() returns 0.
    if (m_size >= 0) {
      ok = ok && curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_size)) == CURLE_OK;
    }
    // A header name with nothing after the colon removes the one libcurl would add itself, so the
    // body does not wait for a "100 Continue".
    m_headers = curl_slist_append(m_headers, "Expect:");
    if (m_offset > 0) m_headers = curl_slist_append(m_headers, m_rangeHeader.c_str());
  }
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerCallback) == CURLE_OK;
  ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
  if (m_headers) ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers) == CURLE_OK;
  ok = ok && curl_multi_add_handle(multiOf(m_multi), easy) == CURLM_OK;
  if (!ok) {
    releaseHandles();
    ZrStorageException e(ZrStorageException::kInvalid, L"(" + m_prefix + L") Can't set up the HTTP request");
    ZrException::logThrow(e, ZR_SOURCE_FILE, __LINE__, throwLog());
    throw e;
  }
  return true;
}

// The order matters: the easy handle leaves the multi handle before either is cleaned up, and the
// header list goes last because libcurl uses it without copying. Null checks and the resets to
// nullptr make this work after a half-finished open() and when called twice.
void ZrHttpURLDevice::releaseHandles() {
  if (m_multi && m_easy) curl_multi_remove_handle(multiOf(m_multi), easyOf(m_easy));
  if (m_easy) curl_easy_cleanup(easyOf(m_easy));
  if (m_multi) curl_multi_cleanup(multiOf(m_multi));
  m_easy = nullptr;
  m_multi = nullptr;
  if (m_headers) curl_slist_free_all(m_headers);
  m_headers = nullptr;
}

// libcurl takes plain functions only, so each static callback gets the device back from the
// pointer that open() registered with it.
size_t ZrHttpURLDevice::receiveCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<ZrHttpURLDevice*>(self)->receive(data, size * count);
}

size_t ZrHttpURLDevice::sendCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<ZrHttpURLDevice*>(self)->send(data, size * count);
}

size_t ZrHttpURLDevice::headerCallback(char* data, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  static_cast<ZrHttpURLDevice*>(self)->header(std::string_view(data, n));
  // Any other count would make libcurl fail the transfer, so a header line that cannot be parsed
  // does not stop it here.
  return n;
}

size_t ZrHttpURLDevice::uploadResponseCallback(char* data, size_t size, size_t count, void* self) {
  auto* device = static_cast<ZrHttpURLDevice*>(self);
  const size_t n = size * count;
  // With 65000 bytes stored there is room for 536; of a block of 1000 the first 536 are kept. All
  // 1000 are still reported as taken, or libcurl would end the transfer with a write error.
  const size_t room = kMaxUploadResponse - std::min(kMaxUploadResponse, device->m_uploadResponse.size());
  device->m_uploadResponse.append(data, std::min(n, room));
  device->m_activity = true;
  return n;
}

// Decides whether the answer's body may be used as the requested data. receive() asks before it
// stores the first byte, and finishTransfer() asks when no body came. For offset 100, a 206 with
// "bytes 100-199/200" passes, while a 200 is refused because its body would start at byte 0. For
// offset 0, a 200 passes, and so does a 206 that covers the whole file.
bool ZrHttpURLDevice::acceptDownloadAnswer() {
  const int code = m_answer.status();
  m_responseCode = code;
  if (code < 200 || code > 299) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Refusing the body of an answer with HTTP status code " << code);
    return false;
  }
  // A download asks for everything from the offset on: a part answer must
  // start there and end with the file, or it would be stored as the whole.
  const int64_t expectedStart = m_offset > 0 ? m_offset : 0;
  const bool partial = code == ZrHttpAnswer::kPartialContent;
  if ((m_offset > 0 && !partial) || (partial && !m_answer.rangeCoversRestFrom(expectedStart))) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Server did not honour the range from offset "
                                      << m_offset << L": status " << code << L", range " << m_answer.rangeFirst()
                                      << L"-" << m_answer.rangeLast() << L"/" << m_answer.rangeTotal());
    return false;
  }
  return true;
}

size_t ZrHttpURLDevice::receive(const char* data, size_t n) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_write: Read " << n << L" bytes.");
  if (!m_answerChecked) {
    if (!acceptDownloadAnswer()) return 0;  // ends the transfer as a write error
    m_answerChecked = true;
  }
  // Counted before anything is stored, so a block that would pass the end of the range leaves the
  // caller's buffer untouched.
  if (!m_answer.addBodyBytes(static_cast<int64_t>(n))) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Refusing more bytes than the range holds: "
                                      << m_answer.bodyBytes() + static_cast<int64_t>(n) << L" of "
                                      << m_answer.expectedBodyBytes());
    return 0;
  }
  m_activity = true;
  size_t share = 0;
  // Once something is in the overflow, later bytes must queue behind it to keep their order.
  // During getLength() no buffer is lent, so everything goes there. If a read still wants 1000
  // bytes and 16384 arrive, 1000 go to its buffer and 15384 to the overflow.
  if (m_overflow.empty() && m_opBuf && (m_cbOpLen > 0 || m_takeAll)) {
    share = m_takeAll ? n : static_cast<size_t>(std::min<int64_t>(m_cbOpLen, n));
  }
  if (share > 0) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_write: Reading " << share << L" bytes into buffer.");
    ZrBuf::writeBytes(*m_opBuf, data, share);
    m_transferred += static_cast<int64_t>(share);
    // When everything is taken, share can exceed what was still wanted; the count then stops at 0,
    // the value pump() waits for.
    m_cbOpLen = std::max<int64_t>(0, m_cbOpLen - static_cast<int64_t>(share));
  }
  const size_t rest = n - share;
  if (rest > 0) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_write: Reading " << rest << L" bytes into overflow buffer.");
    m_overflow.insert(m_overflow.end(), data + share, data + n);
  }
  return n;
}

// Has three outcomes: bytes from the lent buffer, 0 to end the body once close() waits for the
// answer, or a pause when no write is under way. libcurl does not ask again after a pause until
// resumeSending() is called.
size_t ZrHttpURLDevice::send(char* data, size_t n) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_read: Available for writing " << n << L" bytes.");
  if (m_cbOpLen == 0 || !m_opBuf) {
    if (m_awaitingResponse) {
      ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_read: Writing EOF.");
      return 0;
    }
    // Between two writes: wait for the next one instead of ending the body.
    m_sendPaused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t k = ZrBuf::readSome(*m_opBuf, data, static_cast<size_t>(std::min<int64_t>(m_cbOpLen, n)));
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_read: Writing " << k << L" bytes.");
  m_transferred += static_cast<int64_t>(k);
  m_cbOpLen -= static_cast<int64_t>(k);
  m_activity = true;
  return k;
}

void ZrHttpURLDevice::header(std::string_view line) {
  const bool wasComplete = m_answer.headersComplete();
  m_answer.addHeaderLine(line);
  // Acts once per answer, on the line that completes the headers. If getLength() is waiting,
  // clearing m_awaitingResponse is what lets pump() return before the body has been read.
  if (wasComplete || !m_answer.headersComplete()) return;
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_header_content_length_get: got Content-Length " << m_answer.contentLength());
  if (m_peekPending) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"curl_header_content_length: peek pending");
    m_awaitingResponse = false;
  }
}

// Advances the transfer as far as it goes without waiting. True means that it is still running or
// has ended well; on false m_closed is set and the transfer cannot go on.
bool ZrHttpURLDevice::perform() {
  int running = 0;
  CURLMcode status;
  do {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"doMultiPerform: curl_multi_perform()");
    status = curl_multi_perform(multiOf(m_multi), &running);
  } while (status == CURLM_CALL_MULTI_PERFORM);
  m_stillRunning = running;
  if (status != CURLM_OK) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doMultiPerform: curl_multi_perform() failed with status " << status);
    m_closed = true;
    m_responseCode = -1;
    return false;
  }
  if (running) return true;

  m_awaitingResponse = false;
  m_closed = true;
  int left = 0;
  // The result comes only with the done message for this handle. If there is none, the end counts
  // as a failure with no response code.
  while (CURLMsg* message = curl_multi_info_read(multiOf(m_multi), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) return finishTransfer(message->data.result);
  }
  m_responseCode = -1;
  return false;
}

// The one place that sets m_complete, and only after the libcurl result, the range and the status
// have all passed. Reads report end of data, and close() reports success, on the strength of that
// flag.
bool ZrHttpURLDevice::finishTransfer(int result) {
  long code = -1;
  curl_easy_getinfo(easyOf(m_easy), CURLINFO_RESPONSE_CODE, &code);
  m_responseCode = code;
  if (result != CURLE_OK) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doMultiPerform: Error, got libcurl status code "
                                      << result << L" ("
                                      << std::string(curl_easy_strerror(static_cast<CURLcode>(result)))
                                      << L"), HTTP status code " << code);
    if (result == CURLE_PARTIAL_FILE) {
      curl_off_t received = 0;
      curl_easy_getinfo(easyOf(m_easy), CURLINFO_SIZE_DOWNLOAD_T, &received);
      ZR_HTTP_LOG_LOC(ZR_LOG_ERROR,
                      L"doMultiPerform: libcurl error CURLE_PARTIAL_FILE (bytes recv doesn't match "
                      L"provided Content-Length), bytes recv is "
                          << static_cast<int64_t>(received));
    }
    return false;
  }
  // A download that delivered no body has not been checked yet.
  if (m_readOnly && !m_answerChecked && !acceptDownloadAnswer()) return false;
  // A part answer ends where the connection does when it has no length: it
  // is complete only with every byte of its range.
  if (m_readOnly && !m_answer.bodyComplete()) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doMultiPerform: the answer ended after "
                                      << m_answer.bodyBytes() << L" of the range's " << m_answer.expectedBodyBytes()
                                      << L" bytes");
    return false;
  }
  // Uploads need this check: with fail-on-error off, libcurl reports a 409 or 500 as a normal end.
  if (code < 200 || code > 299) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doMultiPerform: Storage error, response code = " << code);
    return false;
  }
  ZR_HTTP_LOG(ZR_LOG_DEBUG1, L"doMultiPerform: Got success response from the HTTP server");
  m_complete = true;
  return true;
}

// Drives the transfer until the current operation has what it wants, the transfer ends, or nothing
// happens for the whole time-out. The limit is on idle time, since each sign of progress moves the
// deadline. True does not mean that all bytes moved: the transfer may have ended first, so write()
// checks m_cbOpLen itself.
bool ZrHttpURLDevice::pump(int timeoutSeconds) {
  // One clock for the whole call: its deadlines mean nothing to another.
  ZrClock& clock = ZrClock::current();
  const auto timeout = std::chrono::seconds(timeoutSeconds);
  m_activity = false;
  // Performing before the first wait lets an operation finish without a poll if the data is
  // already there.
  if (!perform()) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"invokeCurl: failure in initial doCurlMultiPerform");
    return false;
  }
  auto deadline = clock.now() + timeout;
  while (!m_closed) {
    // A read or write is done when its count reaches 0; getLength() and close() start with a count
    // of 0 and are held here by m_awaitingResponse.
    if (m_cbOpLen == 0 && !m_awaitingResponse) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
    // With 2500 ms left the wait is 1000 ms; with none left it is still 1 ms, so the connection
    // gets a last look before the time-out is declared.
    const int waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, kPollSliceMs));
    int ready = 0;
    CURLMcode status;
    {
      // The wait lasts real time; a clock moved past the deadline ends it
      // early (a wake-up is no activity: it does not count in ready).
      CURLM* multi = multiOf(m_multi);
      const ZrClock::Alarm alarm(clock, deadline, [multi] { curl_multi_wakeup(multi); });
      status = curl_multi_poll(multi, nullptr, 0, waitMs, &ready);
    }
    if (status != CURLM_OK) {
      ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doSelect: curl_multi_poll() returned error code "
                                        << status << L" (" << std::string(curl_multi_strerror(status)) << L")");
      m_closed = true;
      return false;
    }
    // Cleared so that the flag reflects only callbacks from the next perform(). The deadline is
    // tested after that call, so bytes that arrive at the last moment still extend it.
    m_activity = false;
    if (!perform()) return false;
    if (ready > 0 || m_activity) {
      deadline = clock.now() + timeout;
    } else if (clock.now() >= deadline) {
      ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"doSelect: timeout, returning false.");
      m_closed = true;
      return false;
    }
  }
  return true;
}

// Callers must set m_cbOpLen or m_awaitingResponse first, or send() finds nothing to do and pauses
// again. The flag is cleared before libcurl is called, so that a new pause set during that call is
// not lost.
void ZrHttpURLDevice::resumeSending() {
  if (!m_sendPaused) return;
  m_sendPaused = false;
  curl_easy_pause(easyOf(m_easy), CURLPAUSE_CONT);
}

int64_t ZrHttpURLDevice::read(ZrBufPosition& to, int64_t maxBytes) { return readBytes(to, maxBytes, false); }

// Here the count says how much to wait for and is no upper limit: all that arrives meanwhile is
// handed over, so the result can be larger than wanted.
int64_t ZrHttpURLDevice::readAvailable(ZrBufPosition& to, int64_t wanted) { return readBytes(to, wanted, true); }

// Returns the number of bytes delivered, 0 at the end of a complete download, or -1 on failure.
int64_t ZrHttpURLDevice::readBytes(ZrBufPosition& to, int64_t maxBytes, bool takeAll) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"read(cbSize=" << maxBytes << L")");
  if (maxBytes <= 0) return 0;
  // The overflow comes first, even on a closed transfer, so bytes already received are not lost.
  // It is not topped up from the network: with 300 bytes held, a read of 1000 returns 300.
  if (!m_overflow.empty()) {
    const size_t available = m_overflow.size() - m_overflowStart;
    const size_t k =
        takeAll ? available : static_cast<size_t>(std::min<int64_t>(maxBytes, static_cast<int64_t>(available)));
    ZrBuf::writeBytes(to, m_overflow.data() + m_overflowStart, k);
    m_overflowStart += k;
    ZR_HTTP_LOG(ZR_LOG_DEBUG2,
                L"read(), returning " << k << L" overflow bytes, " << available - k << L" bytes remaining");
    // receive() goes by m_overflow.empty(), so a used-up overflow must be cleared or new bytes
    // would never reach a reader's buffer directly.
    if (m_overflowStart == m_overflow.size()) {
      ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"read(), resetting overflow.");
      m_overflow.clear();
      m_overflowStart = 0;
    }
    return static_cast<int64_t>(k);
  }
  if (m_closed) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2,
                (m_complete ? L"read(), was closed, returning EOF" : L"read(), was closed, returning -1"));
    return m_complete ? 0 : -1;
  }
  if (!m_multi || !m_readOnly) return -1;

  m_opBuf = &to;
  m_cbOpLen = maxBytes;
  m_takeAll = takeAll;
  m_transferred = 0;
  const bool ok = pump(ZrCURLLifecycle::instance()->getReadTimeout());
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"invokeCurl): returning " << ok << L", m_cbOpLen is " << m_cbOpLen);
  // The caller's buffer is lent for this one pump() only. Left in place, the pointer would let a
  // later callback write to a position that may be gone.
  m_opBuf = nullptr;
  m_cbOpLen = 0;
  m_takeAll = false;
  if (!ok) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Read failed.");
    m_closed = true;
    return -1;
  }
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"read(), returning " << m_transferred);
  return m_transferred;
}

// Returns how many bytes libcurl has taken, which is less than count when the source holds fewer.
// That is no proof of success: the server's answer is judged in close().
int64_t ZrHttpURLDevice::write(ZrBufPosition& from, int64_t count) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"write(cbSize=" << count << L")");
  if (count <= 0) return 0;
  if (!m_multi || m_readOnly || m_closed) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Write failed: the upload is not open");
    m_writeFailed = true;
    return -1;
  }
  // With size 100 and 80 bytes sent, a write of 30 is refused whole, since only 20 fit. The upload
  // is then closed for good, and close() reports it as incomplete.
  if (m_size >= 0 && count > m_size - m_sent) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"Write failed: " << count << L" bytes would pass the upload size " << m_size
                                                    << L" after " << m_sent << L" bytes");
    m_writeFailed = true;
    m_closed = true;
    return -1;
  }
  const int64_t available = from.remaining();
  if (available == 0) return 0;

  m_opBuf = &from;
  m_cbOpLen = std::min(count, available);
  m_transferred = 0;
  resumeSending();
  const bool ok = pump(ZrCURLLifecycle::instance()->getWriteTimeout());
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"invokeCurl): returning " << ok << L", m_cbOpLen is " << m_cbOpLen);
  // Saved before the reset, because what is left decides below whether the write failed.
  const int64_t left = m_cbOpLen;
  m_opBuf = nullptr;
  m_cbOpLen = 0;
  m_sent += m_transferred;
  // Bytes handed over are written even when the server has already answered;
  // close reports that answer.
  if (left != 0) {
    ZR_HTTP_LOG_LOC(ZR_LOG_ERROR,
                    L"Write failed: invokeCurl=" << ok << L", still_running=" << m_stillRunning << L", oplen=" << left);
    m_writeFailed = true;
    m_closed = true;
    return -1;
  }
  if (!m_stillRunning) ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"write: still_running=0");
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"write(cbSize=" << count << L"), " << m_transferred << L" bytes written");
  return m_transferred;
}

// Does nothing if no transfer is open, so a second call is harmless. For a download or an abort it
// just drops the connection; for an upload it ends the body, waits for the answer and throws
// unless the whole file was accepted.
void ZrHttpURLDevice::close(bool abort) {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"close()");
  if (!m_multi) return;
  if (m_readOnly || abort) {
    releaseHandles();
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"~close()");
    return;
  }

  int32_t status = ZrStorageException::kSuccess;
  std::wstring message;
  // An upload of known size that is still short, say 80 of 100 bytes, is dropped without asking
  // the server for an answer.
  if (!m_closed && m_size >= 0 && m_sent != m_size) {
    status = ZrStorageException::kIncompleteUpload;
  } else {
    if (!m_closed) {
      // With nothing left to send and m_awaitingResponse set, the resumed send() returns 0 and so
      // ends the body. The flag also keeps pump() going until perform() sees the transfer end.
      m_cbOpLen = 0;
      m_awaitingResponse = true;
      resumeSending();
      const bool ok = pump(kCloseTimeout);
      ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"close(): invokeCurl() returned " << ok);
      m_awaitingResponse = false;
    }
    // A server that answered before the last byte of a known size, or
    // before a write that then failed, has not got the whole file, whatever
    // it answered.
    if (m_writeFailed || (m_size >= 0 && m_sent != m_size)) {
      status = ZrStorageException::kIncompleteUpload;
    } else if (!m_complete) {
      if (m_responseCode == 409 && m_uploadResponse == kHashMismatch) {
        status = ZrStorageException::kDataMismatch;
        message = L"Server reported file data mismatch (" + m_prefix + L")";
      } else if (m_responseCode == 409) {
        status = ZrStorageException::kConflict;
        message = L"Server reported conflict (" + m_prefix + L")";
      } else {
        status = ZrStorageException::kInvalid;
        message = L"Failed to close HTTP URL device cleanly (" + m_prefix + L")";
      }
    }
  }
  // Released before any throw, so after a failed close the device holds no handles and the
  // destructor has nothing to abort.
  releaseHandles();
  if (status == ZrStorageException::kSuccess) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"~close()");
    return;
  }
  if (status == ZrStorageException::kIncompleteUpload) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"close(): failed to complete transfer");
    message = L"Incomplete upload";
  }
  ZrStorageException e(status, message);
  ZrException::logThrow(e, ZR_SOURCE_FILE, __LINE__, throwLog());
  throw e;
}

// Waits for the headers if they have not come yet; body bytes that arrive with them go to the
// overflow for later reads. The result is the length of this answer's body, so from offset 100 of
// a 200-byte file it is 100. It is -1 for uploads, failed transfers and answers without a usable
// Content-Length.
int64_t ZrHttpURLDevice::getLength() {
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"peekSize ()");
  if (!m_readOnly) return -1;
  if (m_multi && !m_closed && !m_answer.headersComplete()) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"peekSize (): calling invokeCurl");
    m_awaitingResponse = true;
    m_peekPending = true;
    m_cbOpLen = 0;
    const bool ok = pump(kPeekTimeout);
    m_awaitingResponse = false;
    m_peekPending = false;
    if (!ok) {
      ZR_HTTP_LOG_LOC(ZR_LOG_ERROR, L"peekSize () failed.");
      m_closed = true;
      return -1;
    }
  }
  // Without handles, only a download that ran to its end can still give its length.
  if (!m_multi && !m_closed) return -1;
  if (m_closed && !m_complete) return -1;
  ZR_HTTP_LOG(ZR_LOG_DEBUG2, L"peekSize (), returning " << m_answer.contentLength());
  return m_answer.contentLength();
}

// Asks through a pooled connector and leaves the device's own transfer alone. A storage error is
// logged and yields a default ZrURLStat; info is assigned only at the end, so it never mixes old
// and new values.
void ZrHttpURLDevice::getSizeInfo(ZrURLStat& info) {
  ZrURLStat found;
  try {
    // The lookup trusts what the device trusts and refuses plain http unless
    // the device may use it.
    const ZrCURLLifecycle* settings = ZrCURLLifecycle::instance();
    ZrStorageServiceConnector& connector = ZrStorageServiceConnectorPool::processPool().getConnector();
    connector.setCaFile(settings->getCaFile());
    connector.setPlainHttp(settings->getPlainHttp());
    found = connector.getFileInfo(getURL());
  } catch (const ZrStorageException& e) {
    ZR_HTTP_LOG(ZR_LOG_DEBUG1,
                L"Unable to retrieve size of file at " << getURL().getLoggableURL() << L": " << e.message());
    found = ZrURLStat();
  }
  info = found;
}

int64_t ZrHttpURLDevice::getSize() {
  ZrURLStat info;
  getSizeInfo(info);
  return info.size;
}

int64_t ZrHttpURLDevice::getModificationTime() {
  ZR_HTTP_LOG_LOC(ZR_LOG_DEBUG2, L"getLastModified() NOT IMPLEMENTED");
  return 0;
}

// Both outputs are set even when the result is false.
bool ZrHttpURLDevice::stat(int64_t& size, int64_t& modificationTime) {
  modificationTime = getModificationTime();
  size = getSize();
  return size != -1;
}

#undef ZR_HTTP_LOG
#undef ZR_HTTP_LOG_LOC

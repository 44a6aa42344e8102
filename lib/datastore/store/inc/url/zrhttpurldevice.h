#pragma once
// ZrHttpURLDevice: the URL device for "http" and "https" URLs. A download is
// an HTTP GET, an upload an HTTP PUT, both driven by libcurl's multi interface
// on the calling thread: each read or write lends its buffer to libcurl and
// pumps it until the call's byte count has moved or the transfer ends.
// Received bytes that do not fit the caller's buffer wait in an overflow
// queue for the next read, which then needs no network; readAvailable hands
// them to its caller instead. Downloads receive 64 KiB at a time.
//
// An offset above 0 asks for the resource from that byte on ("Range:
// bytes=<offset>-", on the PUT as well as the GET). For an upload the size is
// the body's length (-1: unknown, sent in chunks). Nothing is sent before the
// first read, write, getLength or close.
//
// Only a complete, exact answer counts as success: a download must be a 2xx
// answer; a 206 answer (required when a range was asked) must carry
// "Content-Range: bytes <offset>-<total-1>/<total>" and exactly that many
// bytes; a body shorter than announced is an error, and an upload is complete
// only with a 2xx answer after exactly the announced number of bytes. read and write report
// failures by -1 and leave the device closed; close of an upload throws
// ZrStorageException when the server does not confirm it (status 10 for a 409
// answer "HASH MISMATCH", 9 for any other 409, 8 for an upload that did not
// end or was answered before its last byte, 1 otherwise). libcurl is restricted to https (and http only while
// ZrCURLLifecycle allows plain http), redirects are not followed and
// certificates are verified (TLS 1.2 at least, the host name checked)
// against ZrCURLLifecycle's CA file, or libcurl's store when it has none.
// The time-outs come from
// ZrCURLLifecycle and run on ZrClock::current(); each wait restarts when the
// connection shows activity. A download also fails when it stays below
// ZrCURLLifecycle's low speed limit for the low speed time, which libcurl
// measures in real time, as it does the HEAD request's time-outs.
// getSize asks the storage service with a HEAD request for its stored size,
// run on the next connector of ZrStorageServiceConnectorPool::processPool()
// with the same CA file and plain http rule.
// Lines go to "datastore.url.device.http", each beginning with the device's
// address and the URL's loggable form (no user information, query or
// fragment).
//
// Thread safety: one handle and one thread at a time; no lock is taken.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "url/zrhttpanswer.h"
#include "url/zrurldevice.h"

class ZrBufPosition;
struct curl_slist;

class ZrHttpURLDevice : public ZrURLDevice {
 public:
  // Seconds an upload's close waits for the server's answer, and a
  // getLength for the response headers.
  static constexpr int kCloseTimeout = 120;
  static constexpr int kPeekTimeout = 30;

  ZrHttpURLDevice(const ZrURL& url, int64_t offset, int64_t size);
  ~ZrHttpURLDevice() override;

  // Sets up the request (GET for reading, PUT for writing); throws
  // ZrStorageException status 1 when libcurl cannot be set up.
  bool open(ZrURLMode mode) override;
  // Releases the transfer; an upload not aborted is completed first and
  // throws when the server does not confirm it.
  void close(bool abort) override;
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override;
  // Gives every byte received while it waits for wanted ones, and all the
  // overflow at once: nothing passes through the overflow queue.
  int64_t readAvailable(ZrBufPosition& to, int64_t wanted) override;
  int64_t write(ZrBufPosition& from, int64_t count) override;
  // The stored size the storage service reports, -1 when it gives none.
  int64_t getSize() override;
  // The storage service's HEAD answer: 200 found and confirmed, 405 found,
  // 404 missing; any failure gives size -1 and neither flag.
  void getSizeInfo(ZrURLStat& info) override;
  // The download's Content-Length (waiting for the headers when needed), -1
  // when the answer has none or for an upload.
  int64_t getLength() override;
  // Not provided by the protocol: 0.
  int64_t getModificationTime() override;
  // Size from getSize, time 0; true when the size is known.
  bool stat(int64_t& size, int64_t& modificationTime) override;

 private:
  static size_t receiveCallback(char* data, size_t size, size_t count, void* self);
  static size_t sendCallback(char* data, size_t size, size_t count, void* self);
  static size_t headerCallback(char* data, size_t size, size_t count, void* self);
  static size_t uploadResponseCallback(char* data, size_t size, size_t count, void* self);
  size_t receive(const char* data, size_t n);
  size_t send(char* data, size_t n);
  void header(std::string_view line);
  // Whether the answer may deliver the bytes of this download.
  bool acceptDownloadAnswer();

  // read and readAvailable: takeAll gives every byte received and all the
  // overflow, whatever maxBytes says.
  int64_t readBytes(ZrBufPosition& to, int64_t maxBytes, bool takeAll);
  // Pumps libcurl until the current call is satisfied or the transfer ends;
  // false on failure or when the connection is idle for timeoutSeconds.
  bool pump(int timeoutSeconds);
  // One round of curl_multi_perform; at the end of the transfer records its
  // outcome. False when the transfer failed.
  bool perform();
  bool finishTransfer(int result);
  void resumeSending();
  void releaseHandles();
  // The narrow User-Agent text: the tag without control characters.
  std::string userAgent() const;

  std::string m_urlText;
  std::wstring m_prefix;
  int64_t m_offset;
  int64_t m_size;
  bool m_readOnly = true;

  void* m_multi = nullptr;
  void* m_easy = nullptr;
  curl_slist* m_headers = nullptr;
  std::string m_rangeHeader;

  // The buffer of the current call and what it still wants or offers.
  ZrBufPosition* m_opBuf = nullptr;
  int64_t m_cbOpLen = 0;
  int64_t m_transferred = 0;
  // The current read takes every byte received (readAvailable).
  bool m_takeAll = false;
  int m_stillRunning = 0;
  bool m_activity = false;

  bool m_closed = false;
  bool m_complete = false;
  bool m_awaitingResponse = false;
  bool m_peekPending = false;
  bool m_sendPaused = false;
  bool m_writeFailed = false;
  bool m_answerChecked = false;

  // Received bytes the current call had no room for, from m_overflowStart
  // on; the next read hands them out first. The capacity is kept for the
  // next overflow, so receiving allocates nothing in the steady state.
  std::vector<char> m_overflow;
  size_t m_overflowStart = 0;

  long m_responseCode = -1;
  // The answer's status, length and range, and the download's body bytes.
  ZrHttpAnswer m_answer;
  int64_t m_sent = 0;
  std::string m_uploadResponse;
};

/*
 * Takes reports on the outcome of wipes, sent as POST forms over TLS, and keeps the last one taken
 * for each wipe request in memory. On the listener's thread serveConnection reads the head, lets
 * readHead vet it, reads as many body bytes as it announced and has readReport turn target and
 * body into a report. answer then looks up the request in the datastore, compares the key and
 * stores the report. The map of reports is shared with callers of lastReport, under m_reportsLock.
 * The session must be open before the listener serves and closed after it has stopped.
 */
#include "zrservicewipestatus.h"

#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "query/zrquerysession.h"
#include "record/zrrecord.h"
#include "services/zrservicesession.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"
#include "volume/zrvolume.h"
#include "wipe/zrwiperequest.h"
#include "zrservicehttp.h"

namespace {
namespace servicewipestatus {

constexpr int kCreated = 201;
constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kInternalError = 500;
constexpr int kUnavailable = 503;

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// What one receive call asks for.
constexpr size_t kReadPiece = 4096;
// The most a refused client may still send before its connection closes.
constexpr size_t kLingerBytes = 64 * 1024;
// Longest decimal texts of the numbers read: an unsigned 32-bit count, a
// bucket, and a signed 64-bit time without its sign.
constexpr size_t kMaxCountDigits = 10;
constexpr size_t kMaxTimeDigits = 19;
constexpr int kHexBase = 16;
constexpr int kHexLetterValue = 10;

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"service.wipe_status");
  return s_log;
}

std::string response(int status) { return ZrServiceHttp::responseHead(status, 0, ZrServiceHttp::Connection::kClose); }

// Compares with ASCII digits directly, so neither the locale nor a negative char value matters, as
// they would with std::isdigit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the sign by itself and the rest as an unsigned magnitude, whose limit depends on the sign:
// 9223372036854775807 without one, 9223372036854775808 with '-'. out is set only on success.
bool readSigned64(std::string_view text, int64_t& out) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  const uint64_t max = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!ZrServiceHttp::readUnsigned(text, kMaxTimeDigits, max, magnitude)) return false;
  // The negation is done unsigned, where it wraps: for "-9223372036854775808" the magnitude 2^63
  // has no positive int64_t to negate, yet 0 - 2^63 converts to the smallest int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Takes both letter cases and gives -1 for anything else: 'c' and 'C' are 'c' - 'a' + 10 = 12.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  const char l = ZrServiceHttp::lowerAscii(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + kHexLetterValue;
  return -1;
}

// Percent-decodes a value of a query or a form (where '+' is a blank);
// false for a '%' not followed by two hexadecimal digits.
bool percentDecode(std::string_view text, bool plusIsBlank, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie within the text: "%4" has size 2 and fails at i = 0 (2 >= 2), "%41"
      // has size 3 and passes.
      if (i + 2 >= text.size()) return false;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a '+'. It is appended as it is and not looked at again, so
      // an encoded plus stays a plus in a form, and "%2541" becomes "%41", not "A".
      out.push_back(static_cast<char>(high * kHexBase + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The name=value pairs of a query or a form, decoded; false for a pair
// without '=', a name given twice or a value that does not decode.
bool readPairs(std::string_view text, bool plusIsBlank, std::map<std::string, std::string>& out) {
  out.clear();
  // Empty text is well formed and gives no pairs. "a=1&" passes, since nothing is left after the
  // '&', while "a=1&&b=2" fails on the empty pair in the middle.
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // The first '=' divides the pair, so "k=a=b" has the value "a=b".
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name;
    std::string value;
    // Decoding comes after the splitting, so an encoded '&' or '=' stays part of its name or
    // value.
    if (!percentDecode(pair.substr(0, eq), plusIsBlank, name) ||
        !percentDecode(pair.substr(eq + 1), plusIsBlank, value)) {
      return false;
    }
    // Names are compared decoded: "s=R&%73=C" gives s twice and is refused, instead of one value
    // silently winning.
    if (!out.emplace(std::move(name), std::move(value)).second) return false;
  }
  return true;
}

bool isUniquePartChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '_'; }

// p as a datastore id: "<bucket>:<unique part>", built as the id manager
// builds ids and checked by the id grammar.
bool readRequestId(std::string_view p, ZrDsId& out) {
  // Divides at the first colon; a second one would fall into the unique part, where it is no
  // allowed character. "7:ab_1" is bucket 7 with the unique part "ab_1".
  const size_t colon = p.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t bucket = 0;
  // The limit of int32_t keeps the casts below from changing the number.
  if (!ZrServiceHttp::readUnsigned(p.substr(0, colon), kMaxCountDigits, std::numeric_limits<int32_t>::max(), bucket) ||
      bucket == 0) {
    return false;
  }
  const std::string_view unique = p.substr(colon + 1);
  if (unique.empty() || unique.size() > ZrDsId::kMaxUniquePartLength ||
      !std::all_of(unique.begin(), unique.end(), isUniquePartChar)) {
    return false;
  }
  ZrDsId working;
  // The id manager supplies the path for the bucket, and the unique part is appended to it, so the
  // request does not choose the rest of the path.
  ZrDsIdManager::instance()->getWorkingDsId(working, static_cast<int32_t>(bucket));
  const ZrDsId id(working.getPath() + L"/" + zr::fromNarrow(unique));
  std::wstring domain;
  int32_t parsedBucket = -1;
  std::wstring parsedUnique;
  // The finished path is parsed again and must give back the same bucket; out stays untouched when
  // it does not.
  if (!ZrDsId::parse(id.getPath(), false, domain, parsedBucket, parsedUnique) ||
      parsedBucket != static_cast<int32_t>(bucket)) {
    return false;
  }
  out = id;
  return true;
}

// What the head says of the body, or why it is refused.
struct HeadFacts {
  // Null while nothing is wrong; the other fields are to be used only then. target is a view into
  // the head passed to readHead and lives no longer than that text.
  const wchar_t* refused = nullptr;
  std::string_view target;
  size_t contentLength = 0;
  bool expectContinue = false;
};

// Stops at the first fault and returns its fixed text. What can only be judged once all headers
// are seen, such as a missing length, waits until after the loop.
HeadFacts readHead(std::string_view head) {
  HeadFacts facts;
  ZrServiceHttp::RequestLine requestLine;
  if (!ZrServiceHttp::readRequestLine(head, requestLine)) {
    facts.refused = L"malformed request line";
    return facts;
  }
  facts.target = requestLine.target;
  if (requestLine.version != "HTTP/1.1" && requestLine.version != "HTTP/1.0") {
    facts.refused = L"not HTTP/1.x";
    return facts;
  }
  if (requestLine.method != "POST") {
    facts.refused = L"not a POST";
    return facts;
  }
  bool haveLength = false;
  bool formType = false;
  ZrServiceHttp::HeaderFields fields(head);
  std::string_view name;
  std::string_view value;
  while (fields.next(name, value)) {
    // HTTP allows no blank or line break in a field name, so such a header is refused rather than
    // passed over as an unknown one.
    if (name.find_first_of(" \t\r\n") != std::string_view::npos) {
      facts.refused = L"malformed header";
      return facts;
    }
    if (ZrServiceHttp::sameCaseless(name, "Content-Length")) {
      uint64_t length = 0;
      // A second Content-Length is refused even if it repeats the same number, so the body has one
      // length that cannot be disputed.
      if (haveLength ||
          !ZrServiceHttp::readUnsigned(value, kMaxCountDigits, std::numeric_limits<uint32_t>::max(), length)) {
        facts.refused = L"bad Content-Length";
        return facts;
      }
      haveLength = true;
      facts.contentLength = static_cast<size_t>(length);
    } else if (ZrServiceHttp::sameCaseless(name, "Transfer-Encoding")) {
      // The body is read by its Content-Length alone; a chunked one would be taken with its chunk
      // sizes as form text.
      facts.refused = L"a transfer encoding";
      return facts;
    } else if (ZrServiceHttp::sameCaseless(name, "Content-Type")) {
      // Parameters are cut off first, so "application/x-www-form-urlencoded; charset=utf-8" counts
      // as a form. With several such headers the last one decides.
      formType = ZrServiceHttp::sameCaseless(ZrServiceHttp::trim(value.substr(0, value.find(';'))), kFormType);
    } else if (ZrServiceHttp::sameCaseless(name, "Expect")) {
      facts.expectContinue = ZrServiceHttp::sameCaseless(value, "100-continue");
    }
  }
  // next also ends the loop when it meets a malformed header, so this is asked before the fields
  // found are judged.
  if (fields.malformed()) {
    facts.refused = L"malformed header";
  } else if (!haveLength) {
    facts.refused = L"no Content-Length";
  } else if (facts.contentLength > ZrServiceWipeStatus::kMaxBodyBytes) {
    facts.refused = L"body too large";
  } else if (!formType) {
    facts.refused = L"not a form";
  }
  return facts;
}

// A report as read from the target and the body.
struct ReadReport {
  // Why it is malformed (a fixed text, nothing of the request); null when
  // it is well formed.
  const wchar_t* refused = nullptr;
  // Filled step by step while reading, so after a refusal it may hold only part of the values.
  ZrServiceWipeStatus::Report report;
  ZrDsId request;
  // The request's p, checked: safe to log.
  std::wstring p;
  // The key's bytes as sent, decoded: never logged.
  std::string key;
};

// Checks path, query and body in turn and returns at the first fault, so a body is looked at only
// when the query is in order.
ReadReport readReport(std::string_view target, std::string_view body) {
  ReadReport out;
  const wchar_t*& refused = out.refused;
  ZrServiceWipeStatus::Report& report = out.report;
  const size_t question = target.find('?');
  // Without a '?' the whole target is compared, so a wrong path is named as such before the
  // lacking query is.
  if (target.substr(0, question) != ZrServiceWipeStatus::kPath) {
    refused = L"not the wipe status path";
    return out;
  }
  std::map<std::string, std::string> query;
  // A '+' in the query stays a plus; only the form in the body turns it into a blank.
  if (question == std::string_view::npos || !readPairs(target.substr(question + 1), false, query)) {
    refused = L"malformed query";
    return out;
  }
  for (const auto& entry : query) {
    if (entry.first != "s" && entry.first != "t" && entry.first != "p" && entry.first != "r" && entry.first != "f") {
      refused = L"unknown query parameter";
      return out;
    }
  }
  const auto s = query.find("s");
  if (s == query.end() || (s->second != "R" && s->second != "C" && s->second != "S")) {
    refused = L"bad or missing s";
    return out;
  }
  report.status = s->second.front();
  // t may be left out, and timeCompleted then stays as it was made; a t that is given but
  // unreadable refuses the whole report.
  if (const auto t = query.find("t"); t != query.end()) {
    int64_t seconds = 0;
    if (!readSigned64(t->second, seconds)) {
      refused = L"bad t";
      return out;
    }
    report.timeCompleted = seconds;
  }
  uint64_t removed = 0;
  uint64_t failures = 0;
  const auto r = query.find("r");
  const auto f = query.find("f");
  constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();
  // Both counts are required, and the limit of 4294967295 makes the casts to uint32_t below exact.
  if (r == query.end() || !ZrServiceHttp::readUnsigned(r->second, kMaxCountDigits, kMaxCount, removed) ||
      f == query.end() || !ZrServiceHttp::readUnsigned(f->second, kMaxCountDigits, kMaxCount, failures)) {
    refused = L"bad or missing r or f";
    return out;
  }
  report.filesRemoved = static_cast<uint32_t>(removed);
  report.failures = static_cast<uint32_t>(failures);
  const auto pText = query.find("p");
  if (pText == query.end() || !readRequestId(pText->second, out.request)) {
    refused = L"bad or missing p";
    return out;
  }
  out.p = zr::fromNarrow(pText->second);
  std::map<std::string, std::string> form;
  // Exactly one pair named k may be in the body. An empty value passes here and is turned down by
  // the key comparison in answer.
  if (!readPairs(body, true, form) || form.size() != 1 || form.count("k") != 1) {
    refused = L"the body is not one key";
    return out;
  }
  out.key = std::move(form["k"]);
  return out;
}

}  // namespace servicewipestatus
}  // namespace

namespace sws = servicewipestatus;

ZrServiceWipeStatus::ZrServiceWipeStatus()
    : m_log(sws::log()),
      m_listener(ZrServiceHttpListener::Security::kTls, m_log,
                 {"wipe status", L"the wipe status listener", "cannot make the wipe status listener's wake-up pipe",
                  "cannot read the wipe status port"}) {}

ZrServiceWipeStatus::~ZrServiceWipeStatus() { stop(); }

bool ZrServiceWipeStatus::start(const std::string& address, uint16_t port, std::string& error) {
  if (m_started) return true;
  m_started = true;
  const ZrAuthToken token = ZrServiceSession::internalToken(kAgentName);
  std::unique_ptr<ZrQuerySession> made = ZrServiceSession::make(ZrThreadTaskManager::getDefault(), &token);
  // The maker of the datastore's start-up table makes datastore sessions.
  if (auto* session = dynamic_cast<ZrDatastoreSession*>(made.get())) {
    // Ownership moves only after the cast has succeeded; otherwise made still owns the session and
    // frees it, and m_session stays null for the check below.
    made.release();
    m_session.reset(session);
  }
  if (!m_session) {
    error = "no datastore session for the wipe status reports";
    stop();
    return false;
  }
  // Comes after the session because answer uses m_session from the first report on.
  if (!m_listener.open(address, port, error)) {
    stop();
    return false;
  }
  m_listener.serveTls(kReadLimit, [this](ACE_SSL_SOCK_Stream& stream, ZrClock::TimePoint deadline) {
    serveConnection(stream, deadline);
  });
  ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status reports on " << zr::fromNarrow(address) << L":" << m_listener.port());
  return true;
}

void ZrServiceWipeStatus::stop() {
  if (!m_started || m_stopped) return;
  m_stopped = true;
  // Before the session is closed, since a report being served may still read a record through it.
  m_listener.stop();
  if (m_session) m_session->close();
}

// Returns a copy made under the lock, so the caller can use it while the listener's thread
// replaces the entry. Nothing is returned for a request that has no report taken.
std::optional<ZrServiceWipeStatus::Report> ZrServiceWipeStatus::lastReport(const ZrDsId& request) const {
  ZrMutexLock lock(m_reportsLock);
  const auto found = m_reports.find(request.getPath());
  if (found == m_reports.end()) return std::nullopt;
  return found->second;
}

void ZrServiceWipeStatus::serveConnection(ACE_SSL_SOCK_Stream& stream, ZrClock::TimePoint deadline) {
  // Reads more of the request; false when the peer ended it, failed or ran
  // out of time.
  std::string received;
  // Head, body and the draining after a refusal share the one deadline, so a slow client gains no
  // time by reaching the next stage.
  auto readMore = [&]() { return ZrServiceHttp::receiveBefore(stream, received, sws::kReadPiece, deadline); };
  auto send = [&](std::string_view bytes) { ZrServiceHttp::sendAll(stream, bytes, kReadLimit); };
  // A refusal before the whole request was read: what the client still
  // sends is read and dropped (within the deadline and kLingerBytes) until
  // it closes, so that the closing socket does not reset the connection
  // before the client has read the answer.
  auto refuse = [&](int status, const wchar_t* reason) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status refused (" << status << L"): " << reason);
    send(sws::response(status));
    // Emptied so that kLingerBytes counts what arrives after the refusal, not what was read before
    // it.
    received.clear();
    while (received.size() < sws::kLingerBytes && readMore()) {
    }
  };

  size_t headEnd = std::string::npos;
  while ((headEnd = received.find(ZrServiceHttp::kHeadEnd)) == std::string::npos) {
    if (received.size() > kMaxHeadBytes) return refuse(sws::kBadRequest, L"head too large");
    if (!readMore()) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status connection closed before its head was read");
      return;
    }
  }
  const size_t bodyStart = headEnd + ZrServiceHttp::kHeadEnd.size();
  // The loop checks the size only while the end is missing, so a head whose end came with the last
  // piece can still be over the limit.
  if (bodyStart > kMaxHeadBytes) return refuse(sws::kBadRequest, L"head too large");
  const sws::HeadFacts facts = sws::readHead(std::string_view(received).substr(0, bodyStart));
  if (facts.refused != nullptr) return refuse(sws::kBadRequest, facts.refused);
  // The target lives in received, which grows below.
  const std::string target(facts.target);
  // The client is asked to go on only if part of the body is still to come; one that sent it all
  // along with the head gets just the final answer.
  if (received.size() - bodyStart < facts.contentLength && facts.expectContinue) send(ZrServiceHttp::kContinue);
  while (received.size() - bodyStart < facts.contentLength) {
    if (!readMore()) {
      ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status connection closed before its body was read");
      return;
    }
  }
  // Bytes after the announced length are left out of the form.
  const sws::ReadReport read =
      sws::readReport(target, std::string_view(received).substr(bodyStart, facts.contentLength));
  if (read.refused != nullptr) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status refused (" << sws::kBadRequest << L"): " << read.refused);
    // The announced body has been read by now, so this refusal goes out without the draining that
    // refuse does.
    return send(sws::response(sws::kBadRequest));
  }

  // Stays 500 if answer throws. The exception is logged and ends here, so that the client still
  // gets an answer and the listener's thread goes on.
  int status = sws::kInternalError;
  try {
    status = answer(read.request, read.p, read.report, read.key);
  } catch (const std::exception& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"wipe status of p=" << read.p << L" failed: " << zr::fromNarrow(e.what()));
  } catch (const ZrException& e) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"wipe status of p=" << read.p << L" failed: " << e.text());
  }
  send(sws::response(status));
}

int ZrServiceWipeStatus::answer(const ZrDsId& request, const std::wstring& p, const Report& report,
                                const std::string& key) {
  std::unique_ptr<ZrRecord> record;
  const int32_t read = m_session->getRecord(record, request);
  // A good status without a record counts as not found too. Other statuses give 503 below, so a
  // failed read is not reported as a missing request.
  if (read == ZrVolume::NOT_FOUND || (read == ZrVolume::OK && !record)) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status refused (404): no request p=" << p);
    return sws::kNotFound;
  }
  if (read != ZrVolume::OK) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"wipe status of p=" << p << L": the request cannot be read, status " << read);
    return sws::kUnavailable;
  }
  std::unique_ptr<ZrDatastoreObject> object;
  // A record that cannot be made into an object leaves object null; the cast below then gives null
  // as well, and the answer is 404 as for an object of another type.
  try {
    object = ZrDatastoreObject::createFromRecord(std::move(record));
  } catch (const ZrException&) {
    object.reset();
  }
  const auto* wipe = dynamic_cast<const ZrWipeRequest*>(object.get());
  if (wipe == nullptr) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"wipe status refused (404): p=" << p << L" is not a wipe request");
    return sws::kNotFound;
  }
  // Both in standard UTF-8, so either form a client encodes a character
  // above U+FFFF in compares alike.
  const std::string stored = zr::toStandardUtf8(wipe->getAuthenticationKey());
  const std::string sent = zr::toStandardUtf8(zr::fromStandardUtf8(key));
  // CRYPTO_memcmp compares a given number of bytes in a time that does not depend on where they
  // differ, so the sizes must be equal first. The check for an empty stored key matters by itself:
  // an empty key sent would otherwise match it.
  if (stored.empty() || stored.size() != sent.size() || CRYPTO_memcmp(stored.data(), sent.data(), sent.size()) != 0) {
    // The log tells a missing key from a wrong one; the client gets 403 for both.
    ZR_LOG(m_log, ZR_LOG_WARNING,
           L"wipe status refused (403): " << (stored.empty() ? L"no key stored" : L"wrong key") << L" for p=" << p);
    return sws::kForbidden;
  }
  {
    ZrMutexLock lock(m_reportsLock);
    // Replaces an earlier report for the same request. It is stored before the 201 goes out, so a
    // client that has its answer can count on lastReport finding it.
    m_reports[request.getPath()] = report;
  }
  std::wstring time;
  if (report.timeCompleted) time = L" t=" + std::to_wstring(*report.timeCompleted);
  ZR_LOG(m_log, ZR_LOG_INFO,
         L"wipe status taken: s=" << static_cast<wchar_t>(report.status) << time << L" p=" << p << L" r="
                                  << report.filesRemoved << L" f=" << report.failures);
  return sws::kCreated;
}

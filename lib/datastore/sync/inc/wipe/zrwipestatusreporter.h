#pragma once
// ZrWipeStatusReporter: the HTTP(S) exchange of the wipe manager's status
// reports with the client-services end point, over one libcurl easy handle
// kept for the life of the reporter (one cached connection). Every request
// is a POST whose body is a form ("application/x-www-form-urlencoded"): the
// report's secret travels there, never in the address, so that no address
// logged or kept by a proxy carries it.
//
// The transport rules are those of zrApplySecureCurlOptions: https with the
// server's certificate and name verified, http only where the plain-http
// policy allows it, no redirects. Connecting and the whole request are each
// bounded by kTimeout. The reporter logs nothing: it says what failed and
// its owner logs it.
//
// Thread safety: none; one thread at a time (the manager's serial status
// group) uses a reporter.

#include <chrono>
#include <string>
#include <string_view>

#include "url/zrstorageserviceconnector.h"

class ZrWipeStatusReporter {
 public:
  static constexpr char kUserAgent[] = "ZrWipeManager";
  static constexpr std::chrono::seconds kTimeout{5};
  static constexpr long kMaxCachedConnections = 1;

  // The set-up steps of init, in their order.
  enum class Setup {
    kDone,
    kNoHandle,
    kUserAgent,
    kSecurity,
    kNoSignals,
    kConnectTimeout,
    kRequestTimeout,
    kMaxConnections,
    kPost,
  };
  struct SetupResult {
    Setup failed = Setup::kDone;
    int curlCode = 0;
  };

  // How a post ended: kAnswered with the HTTP status; otherwise the step
  // that failed and libcurl's code.
  enum class Outcome { kAnswered, kBadAddress, kNotSent, kNoResponseCode };
  struct Exchange {
    Outcome outcome = Outcome::kNotSent;
    int curlCode = 0;
    long httpStatus = 0;
  };

  ZrWipeStatusReporter() = default;
  ~ZrWipeStatusReporter();
  ZrWipeStatusReporter(const ZrWipeStatusReporter&) = delete;
  ZrWipeStatusReporter& operator=(const ZrWipeStatusReporter&) = delete;

  // Makes the handle (replacing an earlier one) and sets its options; the
  // CA file is the PEM file of trusted CAs (empty: the system's store). A
  // step that fails ends the set-up; without a handle the reporter is not
  // ready.
  SetupResult init(const std::string& caFile, ZrPlainHttp plainHttp);
  bool ready() const { return m_easy != nullptr; }

  // POSTs the form body to the address (UTF-8).
  Exchange post(const std::string& address, const std::string& formBody);

  // Whether a libcurl code says the server could not be trusted (its
  // certificate or name did not verify, the CA file is unusable) or the
  // address asks for a protocol that is not allowed: trying again later
  // cannot help.
  static bool isRefusedPeer(int curlCode);
  // Percent-encodes UTF-8 text for a form field or an address's query:
  // every byte but A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
  static std::string percentEncode(std::string_view utf8);

 private:
  void* m_easy = nullptr;
};

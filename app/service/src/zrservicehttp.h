#pragma once
// ZrServiceHttp: the pieces of HTTP/1.x that the service's small HTTP
// endpoints (the update host, the wipe status reports, the search cluster
// stand-in) share: the reason phrases and response heads they answer with,
// the reading of a request's head (its request line, its header fields,
// caseless names, trimmed values, decimal numbers), and the sends and
// receives of an accepted connection with their time limits. What a
// request may be, and how each endpoint answers it, stays with the endpoint.
//
// Thread safety: functions without state, safe on any thread; a stream is
// used by one thread at a time.

#include <ace/config-lite.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

ACE_BEGIN_VERSIONED_NAMESPACE_DECL
class ACE_SOCK_Stream;
class ACE_SSL_SOCK_Stream;
ACE_END_VERSIONED_NAMESPACE_DECL

class ZrServiceHttp {
 public:
  // The blank line that ends a head, and the end of each of its lines.
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  static constexpr std::string_view kLineEnd = "\r\n";
  // The interim answer to a client that asked to be told to go on.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  // Whether a response leaves the connection open for another request.
  enum class Connection { kKeepOpen, kClose };

  // The reason phrase of the statuses the endpoints answer with; "Internal
  // Server Error" for any other.
  static const char* reasonPhrase(int status);
  // "HTTP/1.1 <status> <reason>", the Content-Type (when one is given), the
  // Content-Length and, to close, "Connection: close", then the blank line.
  static std::string responseHead(int status, uint64_t contentLength, Connection connection,
                                  std::string_view contentType = {});

  // ASCII letters only.
  static char lowerAscii(char c);
  static bool sameCaseless(std::string_view a, std::string_view b);
  // Without the blanks and tabs at either end.
  static std::string_view trim(std::string_view text);
  // A whole text of 1 to maxDigits decimal digits, at most max.
  static bool readUnsigned(std::string_view text, size_t maxDigits, uint64_t max, uint64_t& out);

  // "<method> <target> <version>": the first line of a head split at its
  // first and its last blank.
  struct RequestLine {
    std::string_view method;
    std::string_view target;
    std::string_view version;
  };
  // False when the first line has fewer than two blanks.
  static bool readRequestLine(std::string_view head, RequestLine& out);

  // The header fields of a head, one at a time, from the line after the
  // request line to the blank line (or the end of the text). The views
  // point into the head.
  class HeaderFields {
   public:
    explicit HeaderFields(std::string_view head);
    // The next field's name and its value (trimmed); false at the end, and
    // at a line with no ':' or one at its start (then malformed()).
    bool next(std::string_view& name, std::string_view& value);
    bool malformed() const { return m_malformed; }

   private:
    std::string_view m_rest;
    bool m_malformed = false;
  };

  // Sends all the bytes within limit, with SIGPIPE blocked; false when the
  // peer did not take them all.
  static bool sendAll(ACE_SOCK_Stream& stream, std::string_view bytes, std::chrono::seconds limit);
  static bool sendAll(ACE_SSL_SOCK_Stream& stream, std::string_view bytes, std::chrono::seconds limit);
  // Appends what the peer sends next (at most pieceBytes), waiting at most
  // wait; false when the peer ended the stream, failed or sent nothing in
  // time.
  static bool receive(ACE_SOCK_Stream& stream, std::string& into, size_t pieceBytes,
                      std::chrono::duration<double> wait);
  // The same, waiting until the deadline on the project clock (ZrClock);
  // false at once when it has passed.
  static bool receiveBefore(ACE_SSL_SOCK_Stream& stream, std::string& into, size_t pieceBytes,
                            std::chrono::steady_clock::time_point deadline);
};

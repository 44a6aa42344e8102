#include "transport/zrtlssocketconnector.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "util/zrclock.h"

namespace {

// What remains of limit after used; never below zero.
ACE_Time_Value remaining(const ACE_Time_Value& limit, ZrClock::Duration used) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(used).count();
  ACE_Time_Value left =
      limit - ACE_Time_Value(static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000));
  return left < ACE_Time_Value::zero ? ACE_Time_Value::zero : left;
}

// poll's time limit for what is left (-1: none), rounded up so that a wait
// never ends before its limit.
int pollMillis(const ACE_Time_Value* left) {
  if (left == nullptr) return -1;
  const long long micros = static_cast<long long>(left->sec()) * 1000000 + left->usec();
  const long long millis = (micros + 999) / 1000;
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

// Waits until handle is ready for events or the limit passes: 1, 0 (out of
// time, errno ETIME) or -1 with errno.
int waitReady(int handle, short events, const ACE_Time_Value* left) {
  pollfd watched{handle, events, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, pollMillis(left));
  } while (ready == -1 && errno == EINTR);
  if (ready == 0) errno = ETIME;
  return ready;
}

}  // namespace

int ZrTlsSocketConnector::ssl_connect(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout) {
  return handshake(stream, timeout);
}

int ZrTlsSocketConnector::handshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value* timeout) {
  SSL* ssl = stream.ssl();
  if (SSL_is_init_finished(ssl)) return 0;
  if (!SSL_in_connect_init(ssl)) SSL_set_connect_state(ssl);
  const int handle = static_cast<int>(stream.get_handle());

  // With a limit the socket must not block inside OpenSSL.
  const int fileFlags = ::fcntl(handle, F_GETFL);
  if (fileFlags == -1) return -1;
  const bool madeNonBlocking = timeout != nullptr && (fileFlags & O_NONBLOCK) == 0;
  if (madeNonBlocking && ::fcntl(handle, F_SETFL, fileFlags | O_NONBLOCK) == -1) return -1;

  const ZrClock::TimePoint start = ZrClock::current().now();
  int status = 0;
  for (;;) {
    const int connected = SSL_connect(ssl);
    short events = 0;
    switch (SSL_get_error(ssl, connected)) {
      case SSL_ERROR_NONE:
        status = 0;
        break;
      case SSL_ERROR_WANT_READ:
        events = POLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        break;
      case SSL_ERROR_SYSCALL:
        // Some "would block" reach here instead of a want; the stream then
        // still says what it waits for.
        if (connected == -1 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
          events = SSL_want_write(ssl) ? POLLOUT : SSL_want_read(ssl) ? POLLIN : 0;
        }
        status = events == 0 ? -1 : 0;
        break;
      default:
        status = -1;
        break;
    }
    if (events == 0 || status == -1) break;
    ACE_Time_Value left;
    if (timeout != nullptr) left = remaining(*timeout, ZrClock::current().now() - start);
    if (waitReady(handle, events, timeout != nullptr ? &left : nullptr) != 1) {
      status = -1;
      break;
    }
  }

  // Blocking again, as ACE leaves a connected TLS stream.
  const int error = errno;
  const int now = ::fcntl(handle, F_GETFL);
  if (now != -1 && (now & O_NONBLOCK) != 0 && (status == 0 || madeNonBlocking)) {
    ::fcntl(handle, F_SETFL, now & ~O_NONBLOCK);
  }
  errno = error;
  return status;
}

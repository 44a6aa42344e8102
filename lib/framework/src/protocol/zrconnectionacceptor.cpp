#include "protocol/zrconnectionacceptor.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "log/zrlog.h"
#include "protocol/zrsocketsupport.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"

namespace {

// The handshake and open of one accepted TLS connection. A handshake that
// never ran (the group stopped first) closes its connection.
class ZrTlsHandshakeTask : public ZrTask {
 public:
  ZrTlsHandshakeTask(ZrTlsAcceptor* acceptor, ZrTlsConnection* handler) : m_acceptor(acceptor), m_handler(handler) {}
  ~ZrTlsHandshakeTask() override {
    if (m_handler != nullptr) m_handler->close(CLOSE_DURING_NEW_CONNECTION);
  }
  void execute() override {
    ZrTlsConnection* handler = m_handler;
    m_handler = nullptr;
    m_acceptor->completeAccept(handler);
  }

 private:
  ZrTlsAcceptor* m_acceptor;
  ZrTlsConnection* m_handler;
};

}  // namespace

int ZrPlainAcceptor::make_svc_handler(ZrPlainConnection*& handler) {
  handler = new (std::nothrow) ZrPlainConnection(m_settings, this->reactor());
  return handler == nullptr ? -1 : 0;
}

int ZrTlsAcceptor::make_svc_handler(ZrTlsConnection*& handler) {
  handler = new (std::nothrow) ZrTlsConnection(m_settings, this->reactor());
  return handler == nullptr ? -1 : 0;
}

int ZrTlsAcceptor::accept_svc_handler(ZrTlsConnection* handler) {
  const int fd = ::accept4(this->acceptor().get_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    errno = error;
    return -1;
  }
  handler->peer().set_handle(fd);
  return 0;
}

int ZrTlsAcceptor::activate_svc_handler(ZrTlsConnection* handler) {
  m_group->addTask(new ZrTlsHandshakeTask(this, handler));
  return 0;
}

void ZrTlsAcceptor::completeAccept(ZrTlsConnection* handler) {
  ACE_Time_Value limit = m_limit;
  int result = 0;
  {
    // The handshake writes with write(2): a peer gone meanwhile must not
    // raise SIGPIPE.
    ZrSocketSupport::SigPipeBlock noSigPipe;
    result = this->acceptor().handshake(handler->peer(), &limit);
  }
  if (result != 0) {
    ZR_LOG(ZrSocketSupport::logger(), ZR_LOG_INFO, L"TLS handshake of an accepted connection failed or timed out");
    handler->close(CLOSE_DURING_NEW_CONNECTION);
    return;
  }
  if (handler->open(this) == -1) handler->close(NORMAL_CLOSE_OPERATION);
}

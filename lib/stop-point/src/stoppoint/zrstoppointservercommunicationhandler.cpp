#include "stoppoint/zrstoppointservercommunicationhandler.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <ace/INET_Addr.h>

#include "log/zrlog.h"
#include "platform/zrerrors.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointcommandfactory.h"
#include "stoppoint/zrstoppointmanager.h"
#include "text/zrunicode.h"

namespace {

ZrLogger* commLogger() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stop_point_server_comm_handler");
  return logger;
}

constexpr wchar_t kGreeting[] = L"Nimbulark Stop Point Server ready";
constexpr wchar_t kLineTooLong[] = L"Command line too long";
constexpr char kLineEnd[] = "\r\n";
// One byte more than is read at a time.
constexpr size_t kReadBufferSize = ZrStopPointServerCommunicationHandler::kReadSize + 1;

}  // namespace

ZrStopPointServerCommunicationHandler::ZrStopPointServerCommunicationHandler() = default;

ZrStopPointServerCommunicationHandler::~ZrStopPointServerCommunicationHandler() {
  ZrStopPointManager::instance()->clearPeer(this);
}

int ZrStopPointServerCommunicationHandler::open(void* /*acceptor*/) {
  ACE_INET_Addr remote;
  if (peer().get_remote_addr(remote) == 0) {
    ACE_TCHAR address[64] = {};
    if (remote.addr_to_string(address, sizeof address) == 0) {
      ZR_LOG(commLogger(), ZR_LOG_DEBUG1, L"connection from " << zr::fromNarrow(address));
    }
  }
  if (reactor() == nullptr || reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1) {
    ZR_LOG_LOC(commLogger(), ZR_LOG_ERROR, L"could not register the connection with the reactor");
    return -1;
  }
  ZR_LOG(commLogger(), ZR_LOG_INFO, L"Server Comm Handler connection opened.");
  sendLine(kGreeting);
  ZrStopPointManager::instance()->setPeer(this);
  return 0;
}

int ZrStopPointServerCommunicationHandler::handle_input(ACE_HANDLE /*handle*/) {
  char buffer[kReadBufferSize];
  const ssize_t n = peer().recv(buffer, kReadSize);
  if (n < 0 && (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN)) return 0;
  if (n <= 0) {
    ZR_LOG(commLogger(), ZR_LOG_DEBUG1, L"connection closed by the driver");
    return -1;
  }

  std::vector<std::wstring> lines;
  const bool withinLimit = m_lines.append(std::string_view(buffer, static_cast<size_t>(n)), lines);
  ZrStopPointManager* manager = ZrStopPointManager::instance();
  for (const std::wstring& line : lines) {
    if (line.empty()) continue;
    std::unique_ptr<ZrStopPointCommand> command = ZrStopPointCommandFactory::parseCommand(line);
    if (command) manager->execute(*command);
  }
  if (!withinLimit) {
    ZR_LOG(commLogger(), ZR_LOG_INFO,
           L"command line longer than " << ZrStopPointLineBuffer::kMaxLineLength
                                        << L" characters, closing the connection");
    sendLine(kLineTooLong);
    return -1;
  }
  return 0;
}

void ZrStopPointServerCommunicationHandler::sendLine(const std::wstring& text) {
  std::string bytes;
  zr::encodeUtf8Into(text, bytes);
  bytes += kLineEnd;
  // MSG_NOSIGNAL: a driver that went away must not end the process.
  if (peer().send_n(bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ZR_LOG(commLogger(), ZR_LOG_DEBUG1, L"could not send to the driver: " << zr::errnoText(errno));
  }
}

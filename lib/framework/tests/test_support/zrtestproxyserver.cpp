#include "test_support/zrtestproxyserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/zrmutex.h"
#include "proxy/zrbase64.h"
#include "proxy/zrmd4.h"

namespace zrtest {

namespace {

// Longest request header the server reads.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// What the oversized modes send at most before giving up.
constexpr size_t kFloodBytes = 4 * 1024 * 1024;
constexpr char kBody[] = "proxy authentication required";

std::vector<uint8_t> utf16le(const std::wstring& text, bool upper) {
  std::vector<uint8_t> out;
  for (wchar_t c : text) {
    if (upper && c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    out.push_back(static_cast<uint8_t>(c & 0xff));
    out.push_back(static_cast<uint8_t>((c >> 8) & 0xff));
  }
  return out;
}

std::vector<uint8_t> hmacMd5(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(16);
  unsigned int length = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length);
  return out;
}

uint32_t u32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t{m[at]} | uint32_t{m[at + 1]} << 8 | uint32_t{m[at + 2]} << 16 | uint32_t{m[at + 3]} << 24;
}

// The bytes of the security buffer at `field`; false when outside the message.
bool field(const std::vector<uint8_t>& m, size_t at, std::vector<uint8_t>& out) {
  if (m.size() < at + 8) return false;
  const size_t length = m[at] | m[at + 1] << 8;
  const size_t offset = u32(m, at + 4);
  if (offset > m.size() || length > m.size() - offset) return false;
  out.assign(m.begin() + static_cast<std::ptrdiff_t>(offset), m.begin() + static_cast<std::ptrdiff_t>(offset + length));
  return true;
}

void put16(std::vector<uint8_t>& m, size_t at, size_t v) {
  m[at] = static_cast<uint8_t>(v);
  m[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& m, size_t at, size_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string headerValue(const std::string& request, const std::string& name) {
  size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (request.compare(at, name.size(), name) == 0 && request.size() > at + name.size() &&
        request[at + name.size()] == ':') {
      size_t start = at + name.size() + 1;
      while (start < request.size() && request[start] == ' ') ++start;
      return request.substr(start, request.find("\r\n", start) - start);
    }
  }
  return {};
}

std::string challengeText(const std::string& challenge) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
         "\r\nContent-Length: " + std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
}

}  // namespace

std::string TestProxyServer::challengeReply(const std::string& challenge) {
  ZrMutexLock lock(m_mutex);
  m_challenges.push_back(challenge);
  return challengeText(challenge);
}

std::vector<std::string> TestProxyServer::challenges() const {
  ZrMutexLock lock(m_mutex);
  return m_challenges;
}

TestProxyServer::TestProxyServer(Mode mode, Account account) : m_mode(mode), m_account(std::move(account)) {
  if (pipe(m_wake) != 0) throw std::runtime_error("proxy: pipe failed");
  m_listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = std::thread([this] { acceptLoop(); });
}

TestProxyServer::~TestProxyServer() { stop(); }

void TestProxyServer::stop() {
  {
    ZrMutexLock lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    for (int fd : m_open) shutdown(fd, SHUT_RDWR);
  }
  const char byte = 0;
  (void)!write(m_wake[1], &byte, 1);
  m_acceptor.join();
  std::vector<std::thread> workers;
  {
    ZrMutexLock lock(m_mutex);
    workers.swap(m_workers);
  }
  for (std::thread& worker : workers) worker.join();
  close(m_listen);
  close(m_wake[0]);
  close(m_wake[1]);
}

std::vector<std::string> TestProxyServer::requests() const {
  ZrMutexLock lock(m_mutex);
  return m_requests;
}
int TestProxyServer::tunnels() const {
  ZrMutexLock lock(m_mutex);
  return m_tunnels;
}
int TestProxyServer::verifiedNtlm() const {
  ZrMutexLock lock(m_mutex);
  return m_verifiedNtlm;
}
size_t TestProxyServer::replyBytesSent() const {
  ZrMutexLock lock(m_mutex);
  return m_replyBytes;
}

void TestProxyServer::record(const std::string& request) {
  ZrMutexLock lock(m_mutex);
  m_requests.push_back(request);
}

void TestProxyServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = accept(m_listen, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ZrMutexLock lock(m_mutex);
    m_open.push_back(fd);
    m_workers.emplace_back([this, fd] { serve(fd); });
  }
}

bool TestProxyServer::sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    ZrMutexLock lock(m_mutex);
    m_replyBytes += static_cast<size_t>(n);
  }
  return true;
}

void TestProxyServer::serve(int fd) {
  int ntlmStep = 0;
  std::vector<uint8_t> serverChallenge;
  std::vector<uint8_t> targetInfo;
  std::string pending;
  bool open = true;
  while (open) {
    // One request header.
    size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < kMaxRequestBytes) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
        open = false;
        break;
      }
      char chunk[1024];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(chunk, static_cast<size_t>(n));
    }
    if (!open || end == std::string::npos) break;
    const std::string request = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    record(request);
    open = answer(fd, request, ntlmStep, serverChallenge, targetInfo);
  }
  {
    ZrMutexLock lock(m_mutex);
    std::erase(m_open, fd);
  }
  close(fd);
}

bool TestProxyServer::answer(int fd, const std::string& request, int& ntlmStep, std::vector<uint8_t>& serverChallenge,
                             std::vector<uint8_t>& targetInfo) {
  const std::string authorization = headerValue(request, "Proxy-Authorization");
  switch (m_mode) {
    case Mode::kOpen:
      tunnel(fd, request);
      return false;
    case Mode::kRefuse:
      sendAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return false;
    case Mode::kRedirect:
      sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/\r\nContent-Length: 0\r\n\r\n");
      return false;
    case Mode::kNoContentLength:
      sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n\r\n");
      return true;
    case Mode::kOversizedHeader: {
      std::string flood = "HTTP/1.1 407 Proxy Authentication Required\r\n";
      while (flood.size() < kFloodBytes) flood += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
      sendAll(fd, flood);
      return false;
    }
    case Mode::kOversizedBody: {
      std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n";
      reply += "Content-Length: " + std::to_string(kFloodBytes) + "\r\n\r\n";
      reply.append(kFloodBytes, 'b');
      sendAll(fd, reply);
      return false;
    }
    case Mode::kSilent:
      return true;
    case Mode::kEndlessNtlm:
      return sendAll(fd, challengeReply("NTLM"));
    case Mode::kBasic: {
      const std::wstring pair = m_account.user + L":" + m_account.password;
      std::vector<uint8_t> bytes;
      for (wchar_t c : pair) bytes.push_back(static_cast<uint8_t>(c));
      if (authorization == "Basic " + ZrBase64::encode(bytes)) {
        tunnel(fd, request);
        return false;
      }
      return sendAll(fd, challengeReply("Basic realm=\"test\""));
    }
    case Mode::kNtlm: {
      if (authorization.rfind("NTLM ", 0) != 0) {
        ntlmStep = 0;
        return sendAll(fd, challengeReply("NTLM"));
      }
      std::vector<uint8_t> message;
      if (!ZrBase64::decode(authorization.substr(5), message) || message.size() < 12 ||
          std::memcmp(message.data(), "NTLMSSP", 8) != 0) {
        ntlmStep = 0;
        return sendAll(fd, challengeReply("NTLM"));
      }
      const uint32_t type = u32(message, 8);
      if (type == 1) {
        // Challenge: no target name, flags, server challenge, target info.
        serverChallenge.assign(8, 0);
        RAND_bytes(serverChallenge.data(), 8);
        targetInfo.clear();
        const auto av = [&](uint16_t id, const std::vector<uint8_t>& value) {
          targetInfo.push_back(static_cast<uint8_t>(id));
          targetInfo.push_back(0);
          targetInfo.push_back(static_cast<uint8_t>(value.size()));
          targetInfo.push_back(static_cast<uint8_t>(value.size() >> 8));
          targetInfo.insert(targetInfo.end(), value.begin(), value.end());
        };
        av(2, utf16le(m_account.domain, true));
        av(1, utf16le(L"PROXY", false));
        av(0, {});
        constexpr size_t kPayload = 56;
        std::vector<uint8_t> challenge(kPayload, 0);
        std::memcpy(challenge.data(), "NTLMSSP", 8);
        put32(challenge, 8, 2);
        put32(challenge, 16, kPayload);
        put32(challenge, 20, 0x00808201);
        std::memcpy(challenge.data() + 24, serverChallenge.data(), 8);
        put16(challenge, 40, targetInfo.size());
        put16(challenge, 42, targetInfo.size());
        put32(challenge, 44, kPayload);
        challenge.insert(challenge.end(), targetInfo.begin(), targetInfo.end());
        ntlmStep = 1;
        return sendAll(fd, challengeReply("NTLM " + ZrBase64::encode(challenge)));
      }
      if (type == 3 && ntlmStep == 1 && verifyNtlm(authorization.substr(5), serverChallenge, targetInfo)) {
        tunnel(fd, request);
        return false;
      }
      ntlmStep = 0;
      return sendAll(fd, challengeReply("NTLM"));
    }
  }
  return false;
}

bool TestProxyServer::verifyNtlm(const std::string& token, const std::vector<uint8_t>& serverChallenge,
                                 const std::vector<uint8_t>& targetInfo) {
  std::vector<uint8_t> message;
  if (!ZrBase64::decode(token, message)) return false;
  std::vector<uint8_t> lm, nt, domain, user;
  if (!field(message, 12, lm) || !field(message, 20, nt) || !field(message, 28, domain) || !field(message, 36, user)) {
    return false;
  }
  if (user != utf16le(m_account.user, false) || domain != utf16le(m_account.domain, false)) return false;
  constexpr size_t kProof = 16;
  constexpr size_t kTargetInfoAt = 28;
  if (lm.size() != 24 || nt.size() < kProof + kTargetInfoAt + targetInfo.size() + 4) return false;
  const std::vector<uint8_t> blob(nt.begin() + kProof, nt.end());
  if (blob[0] != 1 || blob[1] != 1) return false;
  if (!std::equal(targetInfo.begin(), targetInfo.end(), blob.begin() + kTargetInfoAt)) return false;

  const std::vector<uint8_t> secret = utf16le(m_account.password, false);
  std::vector<uint8_t> hash(ZrMd4::kDigestBytes);
  ZrMd4::digest(secret.data(), secret.size(), hash.data());
  std::vector<uint8_t> identity = utf16le(m_account.user, true);
  const std::vector<uint8_t> dom = utf16le(m_account.domain, false);
  identity.insert(identity.end(), dom.begin(), dom.end());
  const std::vector<uint8_t> key = hmacMd5(hash, identity);

  std::vector<uint8_t> data = serverChallenge;
  data.insert(data.end(), blob.begin(), blob.end());
  if (hmacMd5(key, data) != std::vector<uint8_t>(nt.begin(), nt.begin() + kProof)) return false;
  std::vector<uint8_t> lmData = serverChallenge;
  lmData.insert(lmData.end(), lm.begin() + kProof, lm.end());
  if (hmacMd5(key, lmData) != std::vector<uint8_t>(lm.begin(), lm.begin() + kProof)) return false;
  ZrMutexLock lock(m_mutex);
  ++m_verifiedNtlm;
  return true;
}

void TestProxyServer::tunnel(int client, const std::string& request) {
  // "CONNECT host:port HTTP/1.1"
  const size_t start = request.find(' ') + 1;
  const size_t end = request.find(' ', start);
  const std::string target = request.substr(start, end - start);
  const size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  int server = -1;
  if (!host.empty() && port > 0 && port < 65536) {
    server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(server);
      server = -1;
    }
  }
  if (server < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  {
    ZrMutexLock lock(m_mutex);
    ++m_tunnels;
    m_open.push_back(server);
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  char chunk[16384];
  for (bool open = true; open;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || fds[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = recv(fds[i].fd, chunk, sizeof chunk, 0);
      open = n > 0 && send(fds[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  {
    ZrMutexLock lock(m_mutex);
    std::erase(m_open, server);
  }
  close(server);
}

}  // namespace zrtest

#pragma once
// An HTTP proxy for tests on 127.0.0.1 (a free port): it answers CONNECT
// requests and, once it grants one, tunnels bytes to the target's port on
// 127.0.0.1 whatever host name the request names (so a test can ask for a
// name a certificate does not carry; no tunnel leaves the machine). Its mode
// decides what it asks for and how it misbehaves:
//   - kOpen: grants every request;
//   - kBasic: 407 with "Proxy-Authenticate: Basic realm=..." until a request
//     carries the account's Basic credentials;
//   - kNtlm: the NTLM three-message exchange on one connection; the
//     authenticate message must carry an NTLMv2 response computed from the
//     account's user, password and domain and the server challenge it sent;
//     anything else gets a bare "NTLM" challenge again;
//   - kEndlessNtlm: a bare "NTLM" challenge to every request;
//   - kRefuse: 403 and close; kRedirect: 302;
//   - kNoContentLength: a 407 Basic challenge without Content-Length;
//   - kOversizedHeader: a 407 whose header never ends;
//   - kOversizedBody: a 407 Basic challenge announcing a huge body and
//     sending it;
//   - kSilent: reads requests and never answers.
// The server records every request header it read. Each connection runs on
// its own thread; stop() (and the destructor) ends them all.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/zrmutex.h"

namespace zrtest {

class TestProxyServer {
 public:
  enum class Mode {
    kOpen,
    kBasic,
    kNtlm,
    kEndlessNtlm,
    kRefuse,
    kRedirect,
    kNoContentLength,
    kOversizedHeader,
    kOversizedBody,
    kSilent
  };
  struct Account {
    std::wstring user;
    std::wstring password;
    std::wstring domain;
  };

  // Listens at once; throws std::runtime_error when it cannot.
  explicit TestProxyServer(Mode mode, Account account = {});
  ~TestProxyServer();
  TestProxyServer(const TestProxyServer&) = delete;
  TestProxyServer& operator=(const TestProxyServer&) = delete;

  uint16_t port() const { return m_port; }
  void stop();

  // Every request header read, in order.
  std::vector<std::string> requests() const;
  // The Proxy-Authenticate values sent, in order.
  std::vector<std::string> challenges() const;
  // Tunnels granted, and NTLM authenticate messages that verified.
  int tunnels() const;
  int verifiedNtlm() const;
  // Bytes the server sent in replies before any tunnel (misbehaving modes).
  size_t replyBytesSent() const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool answer(int fd, const std::string& request, int& ntlmStep, std::vector<uint8_t>& serverChallenge,
              std::vector<uint8_t>& targetInfo);
  void tunnel(int client, const std::string& request);
  bool sendAll(int fd, const std::string& bytes);
  bool verifyNtlm(const std::string& token, const std::vector<uint8_t>& serverChallenge,
                  const std::vector<uint8_t>& targetInfo);
  void record(const std::string& request);
  std::string challengeReply(const std::string& challenge);

  Mode m_mode;
  Account m_account;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  uint16_t m_port = 0;
  std::thread m_acceptor;
  mutable ZrMutex m_mutex;
  std::vector<std::thread> m_workers;
  std::vector<int> m_open;  // sockets to shut down on stop
  std::vector<std::string> m_requests;
  std::vector<std::string> m_challenges;
  int m_tunnels = 0;
  int m_verifiedNtlm = 0;
  size_t m_replyBytes = 0;
  bool m_stopped = false;
};

}  // namespace zrtest

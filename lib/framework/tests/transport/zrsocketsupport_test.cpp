// The socket helpers that need no reactor: the SIGPIPE guard of TLS writes
// (a SIGPIPE raised under it is dropped, one that waited before it is left
// alone, the thread's mask is restored) and the resolution of a connect's
// host name.

#include "transport/zrsocketsupport.h"
#include "test_support/zrthreadedsuite.h"

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_Context.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Sock_Connect.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zrsocketsupport_test {
namespace {

bool sigPipeBlocked() {
  sigset_t current;
  pthread_sigmask(SIG_SETMASK, nullptr, &current);
  return sigismember(&current, SIGPIPE) == 1;
}

bool sigPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

void setSigPipeBlocked(bool blocked) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
}

// Takes a waiting SIGPIPE off the thread; whether there was one.
bool takeSigPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{};
  return sigtimedwait(&pipe, nullptr, &now) == SIGPIPE;
}

// Each test starts and ends with SIGPIPE unblocked and none waiting (its
// default action ends the process: a SIGPIPE let through fails the run).
class ZrSigPipeBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setSigPipeBlocked(false);
    ASSERT_FALSE(sigPipePending());
  }
  void TearDown() override {
    setSigPipeBlocked(false);
    EXPECT_FALSE(sigPipePending());
  }
};

ZR_THREADED_SUITE(ZrSigPipeBlockTest);

TEST_F(ZrSigPipeBlockTest, RaisedInsideIsDroppedAndTheMaskRestored) {
  {
    ZrSocketSupport::SigPipeBlock block;
    EXPECT_TRUE(sigPipeBlocked());
    // What a write to a closed peer raises on its thread.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    EXPECT_TRUE(sigPipePending());
  }
  EXPECT_FALSE(sigPipePending());
  EXPECT_FALSE(sigPipeBlocked());
}

TEST_F(ZrSigPipeBlockTest, OneWaitingBeforeIsLeftForItsOwner) {
  setSigPipeBlocked(true);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  { ZrSocketSupport::SigPipeBlock block; }
  EXPECT_TRUE(sigPipeBlocked());
  EXPECT_TRUE(takeSigPipe());
}

TEST_F(ZrSigPipeBlockTest, TlsWriteToAClosedPeerFailsWithoutSigPipe) {
  ACE_SSL_Context context;
  ASSERT_EQ(context.set_mode(ACE_SSL_Context::SSLv23_client), 0);
  int ends[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(close(ends[1]), 0);
  ACE_SSL_SOCK_Stream stream(&context);
  stream.set_handle(ends[0]);
  SSL_set_connect_state(stream.ssl());
  // The write starts the handshake: its first record meets the closed peer.
  const char byte = 'x';
  const ZrSocketSupport::IoResult result = ZrSocketSupport::send(stream, &byte, 1);
  EXPECT_EQ(result.outcome, ZrSocketSupport::IoOutcome::kFailed);
  EXPECT_NE(result.error, 0);
  EXPECT_FALSE(sigPipePending());
  EXPECT_FALSE(sigPipeBlocked());
  stream.close();
}

struct ResolveCase {
  const char* label;
  const char* host;
  int family;  // AF_UNSPEC: either
};

class ZrSocketSupportResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ZrSocketSupportResolveTest, GivesOneAddressWithThePort) {
  const ResolveCase& c = GetParam();
  if (c.family == AF_INET6 && ACE::ipv6_enabled() == 0) GTEST_SKIP() << "IPv6 is not enabled";
  constexpr uint16_t kPort = 4433;
  ACE_INET_Addr address;
  ASSERT_EQ(ZrSocketSupport::resolve(c.host, kPort, address), 0);
  EXPECT_EQ(address.get_port_number(), kPort);
  if (c.family != AF_UNSPEC) {
    EXPECT_EQ(address.get_type(), c.family);
  }
  EXPECT_TRUE(address.is_loopback());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ZrSocketSupportResolveTest,
                         ::testing::Values(ResolveCase{"Ipv4Address", "127.0.0.1", AF_INET},
                                           ResolveCase{"Ipv6Address", "::1", AF_INET6},
                                           ResolveCase{"Name", "localhost", AF_UNSPEC}),
                         [](const ::testing::TestParamInfo<ResolveCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(ZrSocketSupportResolve, ANameThatCannotExistFails) {
  ACE_INET_Addr address;
  errno = 0;
  // Refused without a query: no DNS name holds a space.
  EXPECT_EQ(ZrSocketSupport::resolve("no such host", 443, address), -1);
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace zrsocketsupport_test

// The brake on password guessing: failures brake only the name they were
// made for (without regard to ASCII case), the brake lifts as failures age
// out of the window on the project's clock, a success clears the name, and
// the table of names stays bounded with the oldest name going first.

#include "handshake/zrloginattemptlimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "util/zrclock.h"

namespace zrloginattemptlimiter_test {
namespace {

constexpr size_t kLimit = ZrLoginAttemptLimiter::kMaxFailures;

class ZrLoginAttemptLimiterTest : public ::testing::Test {
 protected:
  void fail(const std::wstring& name, size_t times) {
    for (size_t i = 0; i < times; ++i) m_limiter.recordFailure(name);
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_override{m_clock};
  ZrLoginAttemptLimiter m_limiter;
};

TEST_F(ZrLoginAttemptLimiterTest, FailuresBrakeOnlyTheNameTheyWereMadeFor) {
  // One user guessed at, and many names that are no user, all from the
  // same peer.
  fail(L"alice", kLimit);
  for (int i = 0; i < 50; ++i) fail(L"nobody" + std::to_wstring(i) + L"@example.com", kLimit);
  fail(L"carol", kLimit - 1);

  const struct {
    const wchar_t* name;
    bool blocked;
  } cases[] = {
      {L"alice", true},  {L"ALICE", true},
      {L"Alice", true},  {L"nobody7@example.com", true},
      {L"bob", false},   {L"nobody@example.com", false},
      {L"carol", false}, {L"alice2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m_limiter.isBlocked(c.name), c.blocked) << c.name;

  // The case of a guess does not buy more guesses: "Carol" is carol's tenth.
  fail(L"Carol", 1);
  EXPECT_TRUE(m_limiter.isBlocked(L"carol"));
  // A success clears the user's own count only.
  m_limiter.recordSuccess(L"Alice");
  EXPECT_FALSE(m_limiter.isBlocked(L"alice"));
  EXPECT_TRUE(m_limiter.isBlocked(L"carol"));
}

TEST_F(ZrLoginAttemptLimiterTest, TheBrakeLiftsAsFailuresAgeOutOfTheWindow) {
  constexpr auto kWindow = ZrLoginAttemptLimiter::kWindow;
  // The first failure a minute before the others.
  fail(L"alice", 1);
  m_clock.advance(std::chrono::minutes(1));
  fail(L"alice", kLimit - 1);
  EXPECT_TRUE(m_limiter.isBlocked(L"alice"));
  m_clock.advance(kWindow - std::chrono::minutes(1) - std::chrono::seconds(1));
  EXPECT_TRUE(m_limiter.isBlocked(L"alice"));
  // The first failure is out of the window: one more guess is let through.
  m_clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(m_limiter.isBlocked(L"alice"));
  fail(L"alice", 1);
  EXPECT_TRUE(m_limiter.isBlocked(L"alice"));
  // All age out a window after the last.
  m_clock.advance(kWindow);
  EXPECT_FALSE(m_limiter.isBlocked(L"alice"));
  EXPECT_EQ(m_limiter.nameCount(), 0u);
}

TEST_F(ZrLoginAttemptLimiterTest, TheTableIsBoundedAndTheNameFailedLongestAgoGoesFirst) {
  constexpr size_t kMax = ZrLoginAttemptLimiter::kMaxNames;
  fail(L"first", kLimit);
  fail(L"second", kLimit);
  for (size_t i = 2; i < kMax; ++i) fail(L"filler" + std::to_wstring(i), 1);
  // first fails again: second is now the one that failed longest ago, then
  // the fillers in order.
  fail(L"first", 1);
  EXPECT_EQ(m_limiter.nameCount(), kMax);
  EXPECT_TRUE(m_limiter.isBlocked(L"first"));
  EXPECT_TRUE(m_limiter.isBlocked(L"second"));

  fail(L"newcomer", 1);
  EXPECT_EQ(m_limiter.nameCount(), kMax);
  EXPECT_FALSE(m_limiter.isBlocked(L"second"));
  EXPECT_TRUE(m_limiter.isBlocked(L"first"));
  fail(L"another", 1);
  EXPECT_EQ(m_limiter.nameCount(), kMax);
  EXPECT_FALSE(m_limiter.isBlocked(L"filler2"));
  EXPECT_TRUE(m_limiter.isBlocked(L"first"));
}

}  // namespace
}  // namespace zrloginattemptlimiter_test

// The login session's hold on its seat's console, as logind's session files
// show it, and the platform events its changes post.

#include "disk/zrfssessionwatch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "event/zrplatformevent.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "platform/zrmutex.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"

ZR_THREADED_SUITE(ZrFsSessionWatchTest);

namespace zrfssessionwatch_test {
namespace {

using Change = ZrFsSessionWatch::Change;

// What logind writes for a session, replaced whole by a rename as logind
// does.
void writeSession(const zrtest::TempDir& dir, const std::string& id, bool active, const char* seat = "seat0") {
  std::string text = "# This is private data. Do not parse.\nUID=1000\nUSER=u\n";
  text += std::string("ACTIVE=") + (active ? "1" : "0") + "\n";
  if (seat != nullptr) text += std::string("SEAT=") + seat + "\n";
  zrtest::writeFile(dir.path("." + id + ".tmp"), text);
  ASSERT_EQ(::rename(dir.path("." + id + ".tmp").c_str(), dir.path(id).c_str()), 0);
}

// Keeps the names of the session events it is handed.
class SessionEvents : public ZrPlatformEventListener {
 public:
  SessionEvents() { startListening(); }
  ~SessionEvents() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override {
    return dynamic_cast<ZrFsUserSessionDisconnectEvent*>(event) != nullptr ||
           dynamic_cast<ZrFsUserSessionReconnectEvent*>(event) != nullptr;
  }
  void handle(ZrPlatformEvent* event) override {
    ZrMutexLock lock(m_lock);
    m_names.push_back(event->getName());
  }
  std::vector<std::wstring> names() {
    ZrMutexLock lock(m_lock);
    return m_names;
  }

 private:
  ZrMutex m_lock;
  std::vector<std::wstring> m_names ZR_GUARDED_BY(m_lock);
};

class ZrFsSessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ZrThreadTaskManager::getDefault()->start(); }
  zrtest::TempDir m_dir;
};

// Another session taking the seat, and the seat coming back; rewrites that
// change nothing, and other sessions' files, are no change.
TEST_F(ZrFsSessionWatchTest, TheSessionLosingAndRegainingItsSeatAreChanges) {
  writeSession(m_dir, "2", true);
  writeSession(m_dir, "7", true);
  ZrFsSessionWatch watch(m_dir.path(), "2");
  ASSERT_TRUE(watch.open());
  ASSERT_GE(watch.fd(), 0);
  EXPECT_EQ(watch.check(), Change::kNone);

  writeSession(m_dir, "7", false);
  EXPECT_EQ(watch.check(), Change::kNone);
  writeSession(m_dir, "2", false);
  EXPECT_EQ(watch.check(), Change::kDisconnected);
  writeSession(m_dir, "2", false);
  EXPECT_EQ(watch.check(), Change::kNone);
  writeSession(m_dir, "2", true);
  EXPECT_EQ(watch.check(), Change::kReconnected);
  // The session closing takes its file away: nothing is posted.
  ASSERT_EQ(::unlink(m_dir.path("2").c_str()), 0);
  EXPECT_EQ(watch.check(), Change::kNone);
}

// Nothing to follow: no session, a session without a seat (a remote
// login), an id that could name another path, a folder that is not there.
TEST_F(ZrFsSessionWatchTest, NoSeatedSessionIsNotWatched) {
  writeSession(m_dir, "3", true, nullptr);
  writeSession(m_dir, "4", true);
  ZrFsSessionWatch seatless(m_dir.path(), "3");
  EXPECT_FALSE(seatless.open());
  EXPECT_EQ(seatless.fd(), -1);
  EXPECT_EQ(seatless.check(), Change::kNone);
  ZrFsSessionWatch none(m_dir.path(), "");
  EXPECT_FALSE(none.open());
  ASSERT_EQ(::mkdir(m_dir.path("sub").c_str(), 0700), 0);
  ZrFsSessionWatch climbing(m_dir.path("sub"), "../4");
  EXPECT_FALSE(climbing.open());
  ZrFsSessionWatch missing(m_dir.path("gone"), "4");
  EXPECT_FALSE(missing.open());
}

TEST_F(ZrFsSessionWatchTest, ChangesArePostedAsTheSessionEvents) {
  SessionEvents events;
  writeSession(m_dir, "c1", true);
  ZrFsSessionWatch watch(m_dir.path(), "c1");
  ASSERT_TRUE(watch.open());
  writeSession(m_dir, "c1", false);
  watch.handleChanges();
  writeSession(m_dir, "c1", true);
  watch.handleChanges();
  watch.handleChanges();
  const std::vector<std::wstring> expected = {L"ZrFsUserDisconnectEvent", L"ZrFsUserReconnectEvent"};
  ASSERT_TRUE(zrtest::waitUntil([&] { return events.names().size() >= expected.size(); }));
  EXPECT_EQ(events.names(), expected);
}

}  // namespace
}  // namespace zrfssessionwatch_test

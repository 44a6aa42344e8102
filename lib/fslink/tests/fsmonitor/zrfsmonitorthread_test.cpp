// The inotify monitor on a real temporary folder: the events of creating,
// editing, renaming, moving and deleting files and folders, folders that
// arrive full, bursts, and the rescan that follows lost changes.

#include "fsmonitor/zrfsmonitorthread.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fsevent/zrfsevent.h"
#include "fsevent/zrfseventlistener.h"
#include "fsmonitor/zrinotify.h"
#include "platform/zrmutex.h"
#include "task/zrclosuretask.h"
#include "task/zrduetasktimer.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "util/zrclock.h"

ZR_THREADED_SUITE(ZrFsMonitorThreadTest);
ZR_THREADED_SUITE(ZrFsMonitorReaderTest);

namespace zrfsmonitorthread_test {
namespace {

using Lines = std::vector<std::string>;

// Keeps every event as its printed line and every rescan request. A gate
// can hold the first event until opened.
class Collector : public ZrFsEventListener, public ZrFsRescanListener {
 public:
  void handleFsEvent(ZrFsEvent* event) override {
    std::wostringstream os;
    os << *event;
    delete event;
    ZrMutexLock lock(m_mutex);
    m_changed.wait(lock.unique(), [&] { return !m_closed; });
    m_lines.push_back(zr::toNarrow(os.str()));
  }
  void requestRescan(const std::wstring&, ZrFsRescanReason reason) override {
    ZrMutexLock lock(m_mutex);
    m_rescans.push_back(reason);
  }
  void close() {
    ZrMutexLock lock(m_mutex);
    m_closed = true;
  }
  void open() {
    ZrMutexLock lock(m_mutex);
    m_closed = false;
    m_changed.notify_all();
  }
  Lines lines() {
    ZrMutexLock lock(m_mutex);
    return m_lines;
  }
  std::vector<ZrFsRescanReason> rescans() {
    ZrMutexLock lock(m_mutex);
    return m_rescans;
  }
  void clear() {
    ZrMutexLock lock(m_mutex);
    m_lines.clear();
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  bool m_closed = false;
  Lines m_lines;
  std::vector<ZrFsRescanReason> m_rescans;
};

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
}

// A file held open for writing, as a program writing it in chunks.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : m_fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool write(const std::string& text) { return ::write(m_fd, text.data(), text.size()) == ssize_t(text.size()); }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

std::string add(const std::string& p) { return "add \"" + p + "\""; }
std::string del(const std::string& p) { return "delete \"" + p + "\""; }
std::string edit(const std::string& p) { return "edit|data \"" + p + "\""; }
std::string move(const std::string& a, const std::string& b) { return "move \"" + a + "\" \"" + b + "\""; }

class ZrFsMonitorThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ZrThreadTaskManager::getDefault()->start(); }

  // Waits until the events are exactly expected. A delete is held for the
  // pairing window, so the clock moves on while waiting for one; for any
  // other event it stands still, so that the halves of a pair read apart
  // are still paired.
  void expectLines(const Lines& expected) {
    const bool awaitsDelete = !expected.empty() && expected.back().rfind("delete ", 0) == 0;
    const bool reached = zrtest::waitUntil([&] {
      if (awaitsDelete) m_clock.advance(ZrFsMonitorThread::kPairingWindow);
      return m_collector.lines().size() >= expected.size();
    });
    EXPECT_TRUE(reached);
    EXPECT_EQ(m_collector.lines(), expected);
  }

  std::string in(const std::string& rel) { return m_root.path(rel); }

  // A write to a file that has not been edited lately goes out at once,
  // after everything read before it: once its edit is here, so is every
  // event the monitor made of earlier changes.
  void probe(const std::string& name, Lines& expected) {
    append(in(name), "p");
    expected.push_back(edit(name));
    expectLines(expected);
  }
  // Moves the clock past the edit window; the folded edit comes from the
  // monitor's timer.
  void passEditWindow() { m_clock.advance(ZrFsMonitorThread::kEditWindow); }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_root;
  zrtest::TempDir m_outside;
  Collector m_collector;
};

TEST_F(ZrFsMonitorThreadTest, ChangesOfFilesAndFolders) {
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  Lines expected;

  touch(in("a.txt"));
  expected.push_back(add("a.txt"));
  expectLines(expected);
  append(in("a.txt"), "hello");
  expected.push_back(edit("a.txt"));
  expectLines(expected);
  ASSERT_EQ(::rename(in("a.txt").c_str(), in("B.txt").c_str()), 0);
  expected.push_back(move("a.txt", "B.txt"));
  expectLines(expected);
  // Case is kept: b.txt beside B.txt is another file.
  touch(in("b.txt"));
  expected.push_back(add("b.txt"));
  expectLines(expected);
  ASSERT_EQ(::mkdir(in("d").c_str(), 0755), 0);
  expected.push_back(add("d"));
  expectLines(expected);
  ASSERT_EQ(::rename(in("B.txt").c_str(), in("d/B.txt").c_str()), 0);
  expected.push_back(move("B.txt", "d/B.txt"));
  expectLines(expected);
  // Saved as a new copy: one add with data.
  ASSERT_EQ(::unlink(in("d/B.txt").c_str()), 0);
  touch(in("d/B.txt"));
  expected.push_back("add|data \"d/B.txt\"");
  expectLines(expected);
  // A folder renamed keeps its watches under the new name.
  ASSERT_EQ(::rename(in("d").c_str(), in("e").c_str()), 0);
  expected.push_back(move("d", "e"));
  expectLines(expected);
  append(in("e/B.txt"), "x");
  expected.push_back(edit("e/B.txt"));
  expectLines(expected);
  ASSERT_EQ(::unlink(in("e/B.txt").c_str()), 0);
  expected.push_back(del("e/B.txt"));
  expectLines(expected);
  ASSERT_EQ(::rmdir(in("e").c_str()), 0);
  expected.push_back(del("e"));
  expectLines(expected);
  EXPECT_TRUE(m_collector.rescans().empty());
}

// Setting a file's time is an edit with data, sent at once, also while the
// file's writes are being folded (a file just made whose time the engine
// sets to the version it holds): the data change announced for the time
// set is always met by its own event.
TEST_F(ZrFsMonitorThreadTest, ATimeSetIsAnEditSentAtOnce) {
  touch(in("probe"));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  Lines expected;
  OpenFile file(in("a.txt"));
  expected.push_back(add("a.txt"));
  expectLines(expected);
  // Within the edit window of its add and still open: folded, nothing
  // goes out for the write.
  ASSERT_TRUE(file.write("copied"));
  for (const time_t seconds : {1000000000, 1000000002}) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, in("a.txt").c_str(), times, 0), 0);
    expected.push_back(edit("a.txt"));
    expectLines(expected);
  }
  // The write went out with the first time set: its close sends nothing.
  file.close();
  probe("probe", expected);
}

// A file written in many chunks is its add and one edit, sent once it is
// closed after its last write, none in between; the writes read with other
// files' edits prove the folded ones were read.
TEST_F(ZrFsMonitorThreadTest, FileWrittenInChunksIsItsAddAndOneEditAtItsClose) {
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) touch(in("probe" + std::to_string(i)));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  Lines expected;
  OpenFile file(in("big.bin"));
  expected.push_back(add("big.bin"));
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < kRounds; ++i) {
    for (int j = 0; j < 4; ++j) ASSERT_TRUE(file.write(chunk));
    probe("probe" + std::to_string(i), expected);
  }
  file.close();
  expected.push_back(edit("big.bin"));
  expectLines(expected);
  // Nothing more is left of it.
  touch(in("after"));
  expected.push_back(add("after"));
  expectLines(expected);
}

// A file kept open and written on: one edit per edit window, the first at
// once, the last once the window after the final write has passed; a window
// with no write sends nothing.
TEST_F(ZrFsMonitorThreadTest, FileKeptOpenIsEditedOncePerWindow) {
  constexpr int kWindows = 3;
  touch(in("log.txt"));
  for (int i = 0; i <= kWindows; ++i) touch(in("probe" + std::to_string(i)));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  Lines expected;
  OpenFile file(in("log.txt"));
  ASSERT_TRUE(file.write("first"));
  expected.push_back(edit("log.txt"));
  expectLines(expected);
  for (int i = 0; i < kWindows; ++i) {
    ASSERT_TRUE(file.write("more"));
    ASSERT_TRUE(file.write("and more"));
    probe("probe" + std::to_string(i), expected);
    passEditWindow();
    expected.push_back(edit("log.txt"));
    expectLines(expected);
  }
  passEditWindow();
  probe("probe" + std::to_string(kWindows), expected);
  file.close();
  touch(in("after"));
  expected.push_back(add("after"));
  expectLines(expected);
}

// A change folded when its file is deleted or renamed goes out before the
// delete or the move.
TEST_F(ZrFsMonitorThreadTest, FoldedEditGoesBeforeTheDeleteOrRename) {
  for (const char* name : {"a", "b", "probe1", "probe2"}) touch(in(name));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  Lines expected;
  OpenFile a(in("a"));
  OpenFile b(in("b"));
  ASSERT_TRUE(a.write("1"));
  ASSERT_TRUE(b.write("1"));
  expected.insert(expected.end(), {edit("a"), edit("b")});
  expectLines(expected);

  ASSERT_TRUE(b.write("2"));
  probe("probe1", expected);
  ASSERT_EQ(::unlink(in("b").c_str()), 0);
  // The held delete goes out with the next unrelated event.
  touch(in("x"));
  expected.insert(expected.end(), {edit("b"), del("b"), add("x")});
  expectLines(expected);

  ASSERT_TRUE(a.write("2"));
  probe("probe2", expected);
  ASSERT_EQ(::rename(in("a").c_str(), in("c").c_str()), 0);
  expected.insert(expected.end(), {edit("a"), move("a", "c")});
  expectLines(expected);
}

// Written in turns and closed: each file its add and its own edit.
TEST_F(ZrFsMonitorThreadTest, FilesWrittenInTurnsEachGetTheirEdit) {
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  OpenFile one(in("one"));
  OpenFile two(in("two"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(one.write("1111"));
    ASSERT_TRUE(two.write("2222"));
  }
  two.close();
  one.close();
  expectLines({add("one"), add("two"), edit("two"), edit("one")});
}

// Names the rules mask out never become events; a rename to one is a delete,
// from one an add. Symbolic links are reported but never followed.
TEST_F(ZrFsMonitorThreadTest, MaskedNamesAndLinks) {
  ASSERT_EQ(::mkdir(m_outside.path("target").c_str(), 0755), 0);
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  touch(in("Thumbs.db"));
  touch(in("~$report.docx"));
  touch(in("keep.txt"));
  ASSERT_EQ(::rename(in("keep.txt").c_str(), in("keep.lnk").c_str()), 0);
  ASSERT_EQ(::rename(in("Thumbs.db").c_str(), in("thumb.txt").c_str()), 0);
  ASSERT_EQ(::symlink(m_outside.path("target").c_str(), in("link").c_str()), 0);
  expectLines({add("keep.txt"), del("keep.txt"), add("thumb.txt"), add("link")});
  touch(m_outside.path("target/far.txt"));
  touch(in("last.txt"));
  expectLines({add("keep.txt"), del("keep.txt"), add("thumb.txt"), add("link"), add("last.txt")});
  EXPECT_EQ(monitor.watchCount(), 1u);
}

// A new folder filled at once: every entry, at any depth, is reported,
// folders before their contents, and nothing else.
TEST_F(ZrFsMonitorThreadTest, NewFolderFilledAtOnce) {
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  std::set<std::string> made;
  ASSERT_EQ(::mkdir(in("n").c_str(), 0755), 0);
  made.insert("n");
  for (int i = 0; i < 200; ++i) {
    touch(in("n/f" + std::to_string(i)));
    made.insert("n/f" + std::to_string(i));
  }
  ASSERT_EQ(::mkdir(in("n/s").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(in("n/s/t").c_str(), 0755), 0);
  touch(in("n/s/t/deep"));
  made.insert({"n/s", "n/s/t", "n/s/t/deep"});
  ASSERT_TRUE(zrtest::waitUntil([&] {
    std::set<std::string> seen;
    for (const auto& line : m_collector.lines()) seen.insert(line);
    return std::all_of(made.begin(), made.end(), [&](const std::string& p) { return seen.count(add(p)) > 0; });
  }));
  const Lines lines = m_collector.lines();
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("add \"", 0), 0u) << line;
    EXPECT_EQ(made.count(line.substr(5, line.size() - 6)), 1u) << line;
  }
  const auto at = [&](const std::string& p) { return std::find(lines.begin(), lines.end(), add(p)) - lines.begin(); };
  EXPECT_LT(at("n/s/t"), at("n/s/t/deep"));
  EXPECT_EQ(monitor.watchCount(), 4u);
}

TEST_F(ZrFsMonitorThreadTest, BurstOfTenThousandFiles) {
  constexpr int kFiles = 10'000;
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  for (int i = 0; i < kFiles; ++i) touch(in("f" + std::to_string(i)));
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_collector.lines().size() >= size_t(kFiles); }));
  const Lines lines = m_collector.lines();
  ASSERT_EQ(lines.size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(lines[i], add("f" + std::to_string(i)));
  EXPECT_TRUE(m_collector.rescans().empty());
}

// A folder of 10,000 files moved in is an add of it and of each file, and is
// watched; moved out it is one delete and its watches go.
TEST_F(ZrFsMonitorThreadTest, FolderOfTenThousandMovedInAndOut) {
  constexpr int kFiles = 10'000;
  ASSERT_EQ(::mkdir(m_outside.path("big").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(m_outside.path("big/sub").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) touch(m_outside.path("big/f" + std::to_string(i)));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);

  ASSERT_EQ(::rename(m_outside.path("big").c_str(), in("big").c_str()), 0);
  ASSERT_TRUE(zrtest::waitUntil([&] { return m_collector.lines().size() >= size_t(kFiles + 2); }));
  std::set<std::string> seen;
  for (const auto& line : m_collector.lines()) seen.insert(line);
  EXPECT_EQ(seen.size(), size_t(kFiles + 2));
  EXPECT_EQ(m_collector.lines().front(), add("big"));
  EXPECT_EQ(seen.count(add("big/sub")), 1u);
  EXPECT_EQ(seen.count(add("big/f9999")), 1u);
  EXPECT_EQ(monitor.watchCount(), 3u);

  m_collector.clear();
  touch(in("big/sub/new"));
  expectLines({add("big/sub/new")});
  ASSERT_EQ(::rename(in("big").c_str(), m_outside.path("big").c_str()), 0);
  expectLines({add("big/sub/new"), del("big")});
  EXPECT_EQ(monitor.watchCount(), 1u);
  touch(m_outside.path("big/sub/gone"));
  touch(in("after"));
  expectLines({add("big/sub/new"), del("big"), add("after")});
}

// A reader held up lets a tiny block buffer fill: the changes read
// meanwhile are dropped, the root is rescanned, and folders made meanwhile
// are watched afterwards.
TEST_F(ZrFsMonitorThreadTest, FullBufferEndsInARescan) {
  ZrFsMonitorThread::Options options;
  options.buffer.blockSize = 8192;
  options.buffer.minWrite = 4096;
  options.buffer.maxBlocks = 2;
  ZrFsMonitorThread monitor(&m_collector, &m_collector, options);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  m_collector.close();
  touch(in("first"));
  // The writer drops reads once both blocks wait for the reader.
  ASSERT_TRUE(zrtest::waitUntil([&] {
    touch(in("more"));
    ::unlink(in("more").c_str());
    return monitor.bufferOverflows() > 0;
  }));
  ASSERT_EQ(::mkdir(in("late").c_str(), 0755), 0);
  m_collector.open();
  ASSERT_TRUE(zrtest::waitUntil([&] { return !m_collector.rescans().empty(); }));
  EXPECT_EQ(m_collector.rescans().front(), ZrFsRescanReason::kBufferFull);
  ASSERT_TRUE(zrtest::waitUntil([&] { return monitor.watchCount() == 2; }));
  touch(in("late/x"));
  ASSERT_TRUE(zrtest::waitUntil([&] {
    const Lines lines = m_collector.lines();
    return std::find(lines.begin(), lines.end(), add("late/x")) != lines.end();
  }));
  EXPECT_EQ(m_collector.lines().front(), add("first"));
}

// An empty folder renamed over while a program still has it open keeps its
// watch until it is closed; the folder that took its name is the one found
// there afterwards, so its next rename and its contents carry its name.
TEST_F(ZrFsMonitorThreadTest, FolderRenamedOverAnOpenEmptyFolder) {
  ASSERT_EQ(::mkdir(in("x").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(in("y").c_str(), 0755), 0);
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  const int open = ::open(in("y").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::rename(in("x").c_str(), in("y").c_str()), 0);
  Lines expected{move("x", "y")};
  expectLines(expected);
  ASSERT_EQ(::rename(in("y").c_str(), in("z").c_str()), 0);
  expected.push_back(move("y", "z"));
  expectLines(expected);
  touch(in("z/f"));
  expected.push_back(add("z/f"));
  expectLines(expected);
  ::close(open);
  // Moved out, it takes its one watch along.
  ASSERT_EQ(::rename(in("z").c_str(), m_outside.path("z").c_str()), 0);
  expected.push_back(del("z"));
  expectLines(expected);
  EXPECT_EQ(monitor.watchCount(), 1u);
}

// A folder made, filled and renamed, and another made under its first name,
// all before the reader catches up: the watch added for the first name is
// the new folder's, so the renamed one is watched where it landed and what
// it holds is reported, then and later.
TEST_F(ZrFsMonitorThreadTest, FolderRenamedAndItsNameTakenBeforeTheReaderCatchesUp) {
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  m_collector.close();
  touch(in("first"));
  ASSERT_EQ(::mkdir(in("tmp").c_str(), 0755), 0);
  touch(in("tmp/saved"));
  ASSERT_EQ(::rename(in("tmp").c_str(), in("done").c_str()), 0);
  ASSERT_EQ(::mkdir(in("tmp").c_str(), 0755), 0);
  m_collector.open();
  const auto seen = [&](const std::string& line) {
    return zrtest::waitUntil([&] {
      const Lines lines = m_collector.lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  ASSERT_TRUE(seen(add("done/saved")));
  touch(in("done/later"));
  EXPECT_TRUE(seen(add("done/later")));
  touch(in("tmp/next"));
  EXPECT_TRUE(seen(add("tmp/next")));
  EXPECT_EQ(monitor.watchCount(), 3u);
}

// A file swapped with one in a folder not watched (how a download is put
// in place from the engine's temporary area before that area's watch is
// added) reads as the new file moved in and the old one moved away: the
// name holds a file all along and is reported added, never deleted.
TEST_F(ZrFsMonitorThreadTest, ASwapWithAFolderNotWatchedDeletesNothing) {
  touch(in("f.txt"));
  touch(m_outside.path("f.txt"));
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  ASSERT_EQ(::renameat2(AT_FDCWD, m_outside.path("f.txt").c_str(), AT_FDCWD, in("f.txt").c_str(), RENAME_EXCHANGE), 0);
  // What was held would go out before the next event.
  touch(in("after.txt"));
  expectLines({add("f.txt"), add("after.txt")});
}

TEST_F(ZrFsMonitorThreadTest, StartAndStopStatuses) {
  ZrFsMonitorThread monitor(&m_collector, &m_collector);
  EXPECT_EQ(monitor.stop(), ZR_FS_ERROR);
  EXPECT_EQ(monitor.start(m_root.wpath("missing")), ZR_FS_ERROR);
  EXPECT_FALSE(monitor.isRunning());
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  EXPECT_EQ(monitor.start(m_root.wpath()), ZR_FS_ERROR);
  EXPECT_EQ(monitor.stop(), ZR_FS_OK);
  EXPECT_EQ(monitor.stop(), ZR_FS_ERROR);
  // Started again, it watches afresh.
  ASSERT_EQ(monitor.start(m_root.wpath()), ZR_FS_OK);
  touch(in("again"));
  expectLines({add("again")});
}

}  // namespace
}  // namespace zrfsmonitorthread_test

namespace zrfsmonitorreader_test {
namespace {

using zrfsmonitorthread_test::add;
using zrfsmonitorthread_test::Collector;
using zrfsmonitorthread_test::del;
using zrfsmonitorthread_test::edit;
using zrfsmonitorthread_test::Lines;
using zrfsmonitorthread_test::move;

// Records as the kernel lays them out, for reads split where a test wants.
std::string record(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
  const uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.cookie = cookie;
  head.len = len;
  std::string out(reinterpret_cast<const char*>(&head), sizeof(head));
  std::string padded = name;
  padded.resize(len, '\0');
  return out + padded;
}

// Refuses watches beyond a budget with ENOSPC, as the kernel does at
// max_user_watches.
class LimitedInotify : public ZrInotify {
 public:
  int addWatch(int parent, const std::string& name, const std::string& path, int& err) override {
    if (m_budget == 0) {
      err = ENOSPC;
      return kNoWatch;
    }
    --m_budget;
    return ZrInotify::addWatch(parent, name, path, err);
  }
  int m_budget = 3;
};

// Running out of watches is never a silent gap: the root is handed to
// periodic rescans, once however many folders go unwatched.
TEST(ZrFsMonitorWatchLimitTest, RunningOutOfWatchesFallsBackToRescans) {
  zrtest::TempDir root;
  for (const char* folder : {"a", "b", "c", "d", "e"}) ASSERT_EQ(::mkdir(root.path(folder).c_str(), 0755), 0);
  LimitedInotify inotify;
  ASSERT_EQ(inotify.open(), 0);
  Collector collector;
  ZrFsMonitorThread::Reader reader(&collector, &collector, inotify);
  int err = 0;
  ASSERT_TRUE(reader.watchRoot(root.path(), root.wpath(), err));
  EXPECT_EQ(inotify.watchCount(), 3u);
  EXPECT_TRUE(reader.watchLimitReached());
  EXPECT_EQ(collector.rescans(), std::vector<ZrFsRescanReason>{ZrFsRescanReason::kWatchLimit});
}

// Runs a step right after a watch is added, as a program changing the tree
// between the reader's watch of a folder and its listing would.
class SteppedInotify : public ZrInotify {
 public:
  int addWatch(int parent, const std::string& name, const std::string& path, int& err) override {
    const int wd = ZrInotify::addWatch(parent, name, path, err);
    if (wd != kNoWatch && afterWatch) std::exchange(afterWatch, nullptr)(path);
    return wd;
  }
  std::function<void(const std::string& path)> afterWatch;
};

class ZrFsMonitorReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    ASSERT_EQ(m_inotify.open(), 0);
    int err = 0;
    ASSERT_TRUE(m_reader.watchRoot(m_root.path(), m_root.wpath(), err));
    m_group.start();
    m_timer.watch(&m_group);
    m_reader.attach(&m_group, &m_timer);
  }
  void TearDown() override {
    m_timer.unwatch(&m_group);
    m_group.stop();
  }
  // A read and the end of its batch, on the reader's group as the buffer
  // would run them.
  void readBatch(const std::string& bytes) { readBatch(std::vector<std::string>{bytes}); }
  // Reads that end one batch.
  void readBatch(const std::vector<std::string>& reads) {
    ZrClosureTask::post(&m_group, [this, reads] {
      for (const std::string& bytes : reads) m_reader.read(bytes.data(), static_cast<uint32_t>(bytes.size()));
      m_reader.endOfBatch();
    });
    m_group.waitForAllTasks();
  }
  // The root is the only watch of a fresh folder.
  int rootWatch() { return watchOf(std::string()); }
  // The watch of a folder, by its path relative to the root.
  int watchOf(const std::string& folder) {
    int wd = -1;
    std::string rel;
    for (int i = 1; i < 1 << 20 && wd < 0; ++i) {
      if (m_inotify.relativePath(i, rel) && rel == folder) wd = i;
    }
    return wd;
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_root;
  Collector m_collector;
  SteppedInotify m_inotify;
  ZrFsMonitorThread::Reader m_reader{&m_collector, &m_collector, m_inotify};
  ZrTaskGroup m_group{nullptr, true};
  ZrDueTaskTimer m_timer;
};

TEST_F(ZrFsMonitorReaderTest, RenameSplitAcrossTwoReadsIsOneMove) {
  const int root = rootWatch();
  ASSERT_GE(root, 0);
  readBatch(record(root, IN_CREATE, 0, "x") + record(root, IN_MOVED_FROM, 7, "a"));
  readBatch(record(root, IN_MOVED_TO, 7, "b"));
  EXPECT_EQ(m_collector.lines(), (Lines{add("x"), move("a", "b")}));
}

// Without its partner a move source is a delete once the pairing window
// has passed with no further batch; a move target alone is an add.
TEST_F(ZrFsMonitorReaderTest, UnpairedMoveHalves) {
  const int root = rootWatch();
  readBatch(record(root, IN_MOVED_FROM, 9, "gone"));
  m_clock.advance(ZrFsMonitorThread::kPairingWindow / 2);
  EXPECT_TRUE(m_collector.lines().empty());
  readBatch(record(root, IN_MOVED_TO, 10, "came"));
  EXPECT_EQ(m_collector.lines(), (Lines{del("gone"), add("came")}));
  readBatch(record(root, IN_MOVED_FROM, 11, "left"));
  ASSERT_TRUE(zrtest::waitUntil([&] {
    m_clock.advance(ZrFsMonitorThread::kPairingWindow);
    return m_collector.lines().size() == 3;
  }));
  EXPECT_EQ(m_collector.lines().back(), del("left"));
}

// A folder made and renamed before the reader could watch it is watched
// under its new name, and what it already holds is reported.
TEST_F(ZrFsMonitorReaderTest, FolderMovedBeforeItsWatchIsWatchedWhereItLands) {
  const int root = rootWatch();
  ASSERT_EQ(::mkdir(m_root.path("new").c_str(), 0755), 0);
  zrtest::writeFile(m_root.path("new/inside"), "x");
  readBatch(record(root, IN_CREATE | IN_ISDIR, 0, "tmp") + record(root, IN_MOVED_FROM | IN_ISDIR, 5, "tmp") +
            record(root, IN_MOVED_TO | IN_ISDIR, 5, "new"));
  EXPECT_EQ(m_collector.lines(), (Lines{add("tmp"), move("tmp", "new"), add("new/inside")}));
  EXPECT_EQ(m_inotify.watchCount(), 2u);
}

// A folder made, filled by moving a file in and renamed at once, where the
// rename lands between the folder's watch and its listing: the watch goes
// with the folder, and what the folder holds is listed where it lands, so
// the file's delete from its old name is followed by its add (which the
// consolidator pairs into one move) instead of standing alone.
TEST_F(ZrFsMonitorReaderTest, FolderMovedBetweenItsWatchAndItsListingIsListedWhereItLands) {
  const int root = rootWatch();
  zrtest::writeFile(m_root.path("f.txt"), "x");
  ASSERT_EQ(::mkdir(m_root.path("new").c_str(), 0755), 0);
  ASSERT_EQ(::rename(m_root.path("f.txt").c_str(), m_root.path("new/f.txt").c_str()), 0);
  bool renamed = false;
  m_inotify.afterWatch = [&](const std::string& path) {
    renamed = path == m_root.path("new") && ::rename(path.c_str(), m_root.path("filed").c_str()) == 0;
  };
  readBatch(record(root, IN_CREATE | IN_ISDIR, 0, "new") + record(root, IN_MOVED_FROM, 3, "f.txt") +
            record(root, IN_MOVED_FROM | IN_ISDIR, 5, "new") + record(root, IN_MOVED_TO | IN_ISDIR, 5, "filed"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(m_collector.lines(), (Lines{add("new"), del("f.txt"), move("new", "filed"), add("filed/f.txt")}));
  EXPECT_EQ(m_inotify.watchCount(), 2u);
  // Listed once: a later move of the folder reports nothing again.
  m_collector.clear();
  ASSERT_EQ(::rename(m_root.path("filed").c_str(), m_root.path("kept").c_str()), 0);
  readBatch(record(root, IN_MOVED_FROM | IN_ISDIR, 6, "filed") + record(root, IN_MOVED_TO | IN_ISDIR, 6, "kept"));
  EXPECT_EQ(m_collector.lines(), (Lines{move("filed", "kept")}));
}

// A delete waits for a create that would make it a replace, unless its
// name was reported created within the window: then it goes at once.
// Only the latest kMaxRecentCreations names are kept, and only for the
// window; the deletes of others wait as before.
TEST_F(ZrFsMonitorReaderTest, ADeleteOfANameJustCreatedIsNotHeld) {
  const int root = rootWatch();
  // The pairing window's flush of a held delete.
  const auto flushed = [&](size_t lines) {
    return zrtest::waitUntil([&] {
      m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));
      return m_collector.lines().size() == lines;
    });
  };

  // Created a window ago: held.
  readBatch(record(root, IN_CREATE, 0, "old"));
  m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));
  readBatch(record(root, IN_DELETE, 0, "old"));
  EXPECT_EQ(m_collector.lines(), Lines{add("old")});
  ASSERT_TRUE(flushed(2));
  EXPECT_EQ(m_collector.lines().back(), del("old"));

  // One name more than are kept: the newest goes at once, the oldest waits.
  const int count = static_cast<int>(ZrFsMonitorThread::kMaxRecentCreations) + 1;
  const std::string newest = "f" + std::to_string(count - 1);
  std::string creations;
  for (int i = 0; i < count; ++i) creations += record(root, IN_CREATE, 0, "f" + std::to_string(i));
  readBatch(creations);
  const size_t created = m_collector.lines().size();
  readBatch(record(root, IN_DELETE, 0, newest));
  EXPECT_EQ(m_collector.lines().size(), created + 1);
  EXPECT_EQ(m_collector.lines().back(), del(newest));
  readBatch(record(root, IN_DELETE, 0, "f0"));
  EXPECT_EQ(m_collector.lines().size(), created + 1);
  ASSERT_TRUE(flushed(created + 2));
  EXPECT_EQ(m_collector.lines().back(), del("f0"));
}

// A folder deleted with its files, made long before: the kernel reports
// the files' deletes from the folder's watch, then the folder's from its
// parent's. The folder's delete goes with them, not a pairing window
// later, so that the consolidator sees one deletion of the folder rather
// than the deletion of each file on its own.
TEST_F(ZrFsMonitorReaderTest, AFolderDeletedWithItsFilesGoesAtOnceAfterThem) {
  const int root = rootWatch();
  ASSERT_GE(root, 0);
  ASSERT_EQ(::mkdir(m_root.path("old").c_str(), 0755), 0);
  zrtest::writeFile(m_root.path("old/m.txt"), "m");
  zrtest::writeFile(m_root.path("old/x.txt"), "x");
  readBatch(record(root, IN_CREATE | IN_ISDIR, 0, "old"));
  const int folder = watchOf("old");
  ASSERT_GE(folder, 0);
  // The folder and what its listing found, in the listing's order.
  ASSERT_EQ(m_collector.lines().size(), 3u);
  m_collector.clear();
  m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));

  std::filesystem::remove_all(m_root.path("old"));
  readBatch(record(folder, IN_DELETE, 0, "m.txt") + record(folder, IN_DELETE, 0, "x.txt") +
            record(root, IN_DELETE | IN_ISDIR, 0, "old") + record(folder, IN_DELETE_SELF, 0, "") +
            record(folder, IN_IGNORED, 0, ""));
  EXPECT_EQ(m_collector.lines(), (Lines{del("old/m.txt"), del("old/x.txt"), del("old")}));
}

// A delete and a create of one name, or a file moved in and the old one
// moved away, are the file replaced only when a regular file stands at the
// name when they are read. A link (or a pipe) made there is never synced:
// taken for the replace, its add would be dropped and the old file's
// delete with it.
TEST_F(ZrFsMonitorReaderTest, ANameReplacedByOtherThanARegularFileIsItsDelete) {
  const int root = rootWatch();
  ASSERT_GE(root, 0);
  const std::string target = m_root.path("target");
  zrtest::writeFile(target, "x");
  struct Case {
    const char* what;
    std::string name;
    // Makes what stands at the name when the events are read.
    std::function<bool(const std::string& path)> make;
    bool swap;
    Lines expected;
  };
  const auto file = [](const std::string& path) {
    zrtest::writeFile(path, "new");
    return true;
  };
  const auto link = [&](const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; };
  const auto pipe = [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; };
  const Case cases[] = {
      {"a file saved anew", "saved", file, false, {"add|data \"saved\""}},
      {"a link", "linked", link, false, {del("linked"), add("linked")}},
      {"a pipe", "piped", pipe, false, {del("piped"), add("piped")}},
      {"a file swapped in", "swapped", file, true, {add("swapped")}},
      {"a link swapped in", "swappedlink", link, true, {add("swappedlink"), del("swappedlink")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_collector.clear();
    ASSERT_TRUE(c.make(m_root.path(c.name)));
    if (c.swap) {
      readBatch(record(root, IN_MOVED_TO, 3, c.name) + record(root, IN_MOVED_FROM, 4, c.name));
    } else {
      readBatch(record(root, IN_DELETE, 0, c.name) + record(root, IN_CREATE, 0, c.name));
    }
    // Whatever is still held goes once the window has passed; a line that
    // is not the one expected ends the wait at once.
    (void)zrtest::waitUntil([&] {
      m_clock.advance(ZrFsMonitorThread::kPairingWindow + std::chrono::milliseconds(1));
      const Lines lines = m_collector.lines();
      return lines.size() >= c.expected.size() || !std::equal(lines.begin(), lines.end(), c.expected.begin());
    });
    EXPECT_EQ(m_collector.lines(), c.expected);
  }
}

// How the writes of a file, read in one read or several, become edits: a
// write read with (before) the edit sent during that read needs none of its
// own, a creation (not a move in) stands for the contents so far, a close
// after writing sends what was folded, and a lost queue sends it before the
// rescan.
TEST_F(ZrFsMonitorReaderTest, WritesReadTogetherOrApart) {
  const int root = rootWatch();
  const auto rec = [&](uint32_t mask, const char* name) { return record(root, mask, 0, name); };
  // Each element of reads is one batch, of one read or of several.
  using Batch = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Batch> reads;
    Lines expected;
  };
  const Case cases[] = {
      {"created, written and closed in one read",
       {{rec(IN_CREATE, "x") + rec(IN_MODIFY, "x") + rec(IN_MODIFY, "x") + rec(IN_CLOSE_WRITE, "x")}},
       {add("x"), edit("x")}},
      {"written and closed in one read",
       {{rec(IN_MODIFY, "y") + rec(IN_MODIFY, "y") + rec(IN_CREATE, "o") + rec(IN_MODIFY, "y") +
         rec(IN_CLOSE_WRITE, "y")}},
       {edit("y"), add("o")}},
      {"written across reads, closed, closed again",
       {{rec(IN_MODIFY, "z")},
        {rec(IN_MODIFY, "z")},
        {rec(IN_MODIFY, "z")},
        {rec(IN_CLOSE_WRITE, "z")},
        {rec(IN_CLOSE_WRITE, "z")}},
       {edit("z"), edit("z")}},
      {"an attribute change sends what was folded",
       {{rec(IN_MODIFY, "v")}, {rec(IN_MODIFY, "v")}, {rec(IN_ATTRIB, "v")}, {rec(IN_CLOSE_WRITE, "v")}},
       {edit("v"), edit("v")}},
      {"folded when the queue overflowed",
       {{rec(IN_MODIFY, "u")}, {rec(IN_MODIFY, "u") + record(-1, IN_Q_OVERFLOW, 0, "")}},
       {edit("u"), edit("u")}},
      {"moved in, then written: the first write goes out at once",
       {{rec(IN_MOVED_TO, "n")}, {rec(IN_MODIFY, "n")}, {rec(IN_CLOSE_WRITE, "n")}},
       {add("n"), edit("n")}},
      {"moved in, its mode and times set in two reads of one batch, then written",
       {{rec(IN_MOVED_TO, "m"), rec(IN_ATTRIB, "m"), rec(IN_ATTRIB, "m")},
        {rec(IN_MODIFY, "m")},
        {rec(IN_CLOSE_WRITE, "m")}},
       {add("m"), edit("m"), edit("m")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_collector.clear();
    for (const Batch& batch : c.reads) readBatch(batch);
    EXPECT_EQ(m_collector.lines(), c.expected);
  }
  EXPECT_EQ(m_collector.rescans(), std::vector<ZrFsRescanReason>{ZrFsRescanReason::kQueueOverflow});
}

// Past kMaxEditedFiles files the changes folded so far go out rather than
// be forgotten.
TEST_F(ZrFsMonitorReaderTest, TooManyFilesWrittenAtOnceLoseNoChange) {
  const int root = rootWatch();
  const size_t count = ZrFsMonitorThread::kMaxEditedFiles;
  std::string writes;
  for (size_t i = 0; i < count; ++i) writes += record(root, IN_MODIFY, 0, "f" + std::to_string(i));
  readBatch(writes);
  readBatch(writes);
  EXPECT_EQ(m_collector.lines().size(), count);
  readBatch(record(root, IN_MODIFY, 0, "one more"));
  std::string closes;
  for (size_t i = 0; i < count; ++i) closes += record(root, IN_CLOSE_WRITE, 0, "f" + std::to_string(i));
  readBatch(closes);
  const Lines lines = m_collector.lines();
  ASSERT_EQ(lines.size(), 2 * count + 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), edit("f0")), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), edit("f" + std::to_string(count - 1))), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), edit("one more")), 1);
}

// A full kernel queue: what came before is sent, then the rescan.
TEST_F(ZrFsMonitorReaderTest, QueueOverflowAsksForARescan) {
  const int root = rootWatch();
  readBatch(record(root, IN_DELETE, 0, "d") + record(-1, IN_Q_OVERFLOW, 0, ""));
  EXPECT_EQ(m_collector.lines(), Lines{del("d")});
  EXPECT_EQ(m_collector.rescans(), std::vector<ZrFsRescanReason>{ZrFsRescanReason::kQueueOverflow});
}

}  // namespace
}  // namespace zrfsmonitorreader_test

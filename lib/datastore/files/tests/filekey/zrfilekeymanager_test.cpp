// The file key manager over real local volumes: counters handed out from
// 101 in ranges of the pre-allocation amount, one counter object per
// volume, the configured amount (and the refusal of one that would hand out
// a counter twice), failures that take no range, and a volume served while
// another volume's increment is under way.

#include "filekey/zrfilekeymanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrxmlfileparser.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "log/zrlogappender.h"
#include "log/zrlogger.h"
#include "session/zrvolumemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfilekeymanager_test {
namespace {

using namespace zrlocalvolumetest;

// These tests drive a key manager over volumes mounted in a volume manager and compare the volume
// id and counter it returns, together with the log lines it writes. The typed fixture runs once
// per store type, mounts one seeded volume at "/" and leaves the second rig for the tests that
// want two volumes. Requests go through keyFor, which gathers the manager's out-parameters into
// one value. Counters are kept by the volume, so the numbers expected in a test depend on the
// order of the calls before them.
constexpr uint32_t kFirstVolume = 7;
constexpr uint32_t kSecondVolume = 8;

ZrLogger* keyLog() { return zrGetLogger(L"datastore.file_key_mgr"); }

// The root element is used only while the parser that produced it is still in scope. The ASSERT
// returns from this helper alone, so a caller carries on after a failed parse, with the failure
// recorded.
void configure(ZrFileKeyManager& keys, const std::wstring& xml) {
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(xml);
  ASSERT_NE(parser.getDocument(), nullptr);
  keys.configure(root);
}

// One key handed out.
struct Key {
  // The defaults cannot be mistaken for a key that was handed out, because the volumes here have
  // ids 7 and 8 and their counters start at 101.
  bool ok = false;
  uint32_t volumeId = 0;
  uint64_t counter = 0;
};

// A refused request comes back with ok false and both numbers 0, so a test that compares only the
// counter still fails on a refusal.
Key keyFor(ZrFileKeyManager& keys, const wchar_t* group) {
  Key key;
  key.ok = keys.generateKeyArgs(ZrDsId(group), key.volumeId, key.counter);
  return key;
}

template <class Store>
class ZrFileKeyManagerTest : public testing::Test {
 protected:
  // The object types are prepared and the pool is started before a volume is opened. Mounting at
  // "/" makes this volume answer for "/zr/12/f1" and other paths that have no closer mount, even
  // after "/other" is added.
  void SetUp() override {
    prepareTypes();
    m_pool.start();
    openSeeded(m_first, m_firstStore, kFirstVolume, false, {});
    m_volumes.mountVolume(ZrDsId(L"/"), m_first.volume.get());
  }
  // Teardown runs from user to used: the key manager holds the volume manager and the pool, and
  // the volume manager was given the volumes as raw pointers. Resetting m_second is harmless in
  // tests that never opened it.
  void TearDown() override {
    m_keys.reset();
    m_volumes.stop();
    m_second.volume.reset();
    m_first.volume.reset();
    m_pool.stop();
  }

  Store m_firstStore;
  Store m_secondStore;
  VolumeRig m_first;
  VolumeRig m_second;
  ZrVolumeManager m_volumes{false};
  ZrThreadTaskManager m_pool{L"FileKeyTestPool"};
  // Declared after m_volumes and m_pool because its initialiser uses both. It is held by pointer
  // so that TearDown can destroy it before them.
  std::unique_ptr<ZrFileKeyManager> m_keys = std::make_unique<ZrFileKeyManager>(m_volumes, &m_pool, false);
};

using Stores = testing::Types<BdbStore, SqliteStore>;
TYPED_TEST_SUITE(ZrFileKeyManagerTest, Stores);

ZR_THREADED_SUITE(ZrFileKeyManagerTest);

TYPED_TEST(ZrFileKeyManagerTest, HandsOutRangesFrom101) {
  ZrFileKeyManager& keys = *this->m_keys;
  zrtest::LogCapture log(keyLog(), ZR_LOG_INFO);
  // Ten keys use up exactly one default range: 101 + 10 - 1 = 110.
  for (uint64_t expected = 101; expected <= 110; ++expected) {
    const Key key = keyFor(keys, L"/zr/12/f1");
    ASSERT_TRUE(key.ok);
    EXPECT_EQ(key.volumeId, kFirstVolume);
    EXPECT_EQ(key.counter, expected);
  }
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"pre-allocated counter range.  current value = 101, max = 110"));
  // The eleventh takes the next range of the same counter object.
  const Key eleventh = keyFor(keys, L"/zr/12/f2");
  EXPECT_EQ(eleventh.counter, 111u);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"pre-allocated counter range.  current value = 111, max = 120"));

  // A second manager (another process) continues after both ranges.
  ZrFileKeyManager other(this->m_volumes, &this->m_pool, false);
  // The first manager has used only 111 of its range 111 to 120, yet the next manager starts at
  // 121. A range is reserved in the volume as soon as it is taken, so two managers cannot give out
  // the same counter.
  EXPECT_EQ(keyFor(other, L"/zr/12/f1").counter, 121u);
}

TYPED_TEST(ZrFileKeyManagerTest, VolumesHaveRangesOfTheirOwn) {
  openSeeded(this->m_second, this->m_secondStore, kSecondVolume, false, {});
  this->m_volumes.mountVolume(ZrDsId(L"/other"), this->m_second.volume.get());
  ZrFileKeyManager& keys = *this->m_keys;
  const Key first = keyFor(keys, L"/zr/12/f1");
  const Key second = keyFor(keys, L"/other/f1");
  // Going back to the first volume must yield 102. A manager with a single current range would
  // have dropped the first volume's range when it served "/other" and would have to take a new
  // one.
  const Key firstAgain = keyFor(keys, L"/zr/12/f1");
  EXPECT_EQ(std::make_pair(first.volumeId, first.counter), std::make_pair(kFirstVolume, uint64_t{101}));
  EXPECT_EQ(std::make_pair(second.volumeId, second.counter), std::make_pair(kSecondVolume, uint64_t{101}));
  EXPECT_EQ(std::make_pair(firstAgain.volumeId, firstAgain.counter), std::make_pair(kFirstVolume, uint64_t{102}));
}

TYPED_TEST(ZrFileKeyManagerTest, AmountOneTakesACounterPerKey) {
  ZrFileKeyManager& keys = *this->m_keys;
  // Configured before the first key, so no range of ten is already held when the amount becomes 1.
  configure(keys, L"<config><file_key_manager prealloc_amnt='1'/></config>");
  zrtest::LogCapture log(keyLog(), ZR_LOG_INFO);
  for (uint64_t expected = 101; expected <= 103; ++expected) EXPECT_EQ(keyFor(keys, L"/zr/12/f1").counter, expected);
  // With an amount of one, a range starts and ends at the same counter, so the third key logs 103
  // for both.
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"pre-allocated counter range.  current value = 103, max = 103"));
}

TYPED_TEST(ZrFileKeyManagerTest, FailuresTakeNoRange) {
  ZrFileKeyManager& keys = *this->m_keys;
  {
    zrtest::LogCapture log(keyLog(), ZR_LOG_ERROR);
    Key key;
    // Both outputs start at 9, so the zeros checked below prove that a refused call overwrites
    // them and does not leave old values behind.
    key.volumeId = key.counter = 9;
    EXPECT_FALSE(keys.generateKeyArgs(ZrDsId(), key.volumeId, key.counter));
    EXPECT_EQ(std::make_pair(key.volumeId, key.counter), std::make_pair(uint32_t{0}, uint64_t{0}));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"generateKeyArgs: empty dsid"));
  }
  // The volume cannot increment its counter while closed.
  this->m_first.volume->close();
  {
    zrtest::LogCapture log(keyLog(), ZR_LOG_ERROR);
    const Key failed = keyFor(keys, L"/zr/12/f1");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(std::make_pair(failed.volumeId, failed.counter), std::make_pair(uint32_t{0}, uint64_t{0}));
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"generateKeyArgs: incr counter failed with status 3"));
  }
  this->m_first.volume->open();
  // Getting 101 shows that neither failure used up counters; one lost range would make this 111.
  // The 102 that follows shows that the range taken after reopening is used normally.
  EXPECT_EQ(keyFor(keys, L"/zr/12/f1").counter, 101u);
  EXPECT_EQ(keyFor(keys, L"/zr/12/f1").counter, 102u);
}

// Stops the volume's increment at its first log line and asks, from
// another thread, for a key on another volume whose range is already taken.
class KeyDuringIncrement : public ZrLogAppender {
 public:
  // Keeps a reference to the manager and the bare pointer to the group, so both must outlive the
  // appender; the test passes a string literal.
  KeyDuringIncrement(ZrFileKeyManager& keys, const wchar_t* group) : m_keys(keys), m_group(group) {}
  void write(std::wstring_view line) override {
    if (m_asked || line.find(L"incrCounter path=") == std::wstring_view::npos) return;
    // Set before the second request starts, so that later log lines, including those of the other
    // thread, return at once and do not start another request.
    m_asked = true;
    // The thread doing the increment waits inside this log call while the other thread asks for
    // its key. The future is a member because the destructor of a std::async future waits for the
    // task, which would undo the time limit if it were local.
    m_other = std::async(std::launch::async, [this] { return keyFor(m_keys, m_group); });
    // Bounded only so that a manager that holds its lock through the
    // increment fails the test instead of hanging it.
    m_servedDuringIncrement = m_other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  bool m_asked = false;
  bool m_servedDuringIncrement = false;
  std::future<Key> m_other;

 private:
  ZrFileKeyManager& m_keys;
  const wchar_t* m_group;
};

TYPED_TEST(ZrFileKeyManagerTest, AnotherVolumeIsServedDuringAnIncrement) {
  openSeeded(this->m_second, this->m_secondStore, kSecondVolume, false, {});
  this->m_volumes.mountVolume(ZrDsId(L"/other"), this->m_second.volume.get());
  ZrFileKeyManager& keys = *this->m_keys;
  // Takes the range 101 to 110 for the second volume in advance. The request made during the other
  // increment can then be answered with 102 from memory, without an increment of its own.
  ASSERT_EQ(keyFor(keys, L"/other/f1").counter, 101u);

  zrtest::LogCapture volumeLines(volumeLog(), ZR_LOG_DEBUG1);
  auto hook = std::make_unique<KeyDuringIncrement>(keys, L"/other/f2");
  // The reference is taken before ownership moves into the logger, as the results are read through
  // it afterwards.
  KeyDuringIncrement& seen = *hook;
  volumeLog()->addAppender(std::move(hook));
  const Key first = keyFor(keys, L"/zr/12/f1");
  // This must stop the test on failure: if the hook never fired, m_other has no shared state and
  // calling get() on it would be undefined.
  ASSERT_TRUE(seen.m_asked);
  EXPECT_TRUE(seen.m_servedDuringIncrement);
  const Key other = seen.m_other.get();
  EXPECT_EQ(std::make_pair(other.volumeId, other.counter), std::make_pair(kSecondVolume, uint64_t{102}));
  EXPECT_EQ(std::make_pair(first.volumeId, first.counter), std::make_pair(kFirstVolume, uint64_t{101}));
}

TEST(ZrFileKeyManagerConfigTest, ReadsTheAmountAndRefusesOneBelowOne) {
  ZrVolumeManager volumes(false);
  // No volume is mounted and the pool is null, so this test may only configure the manager and
  // read its amount, not ask for keys.
  ZrFileKeyManager keys(volumes, nullptr, false);
  EXPECT_EQ(keys.getPreallocAmount(), ZrFileKeyManager::kDefaultPreallocAmount);
  configure(keys, L"<config/>");
  EXPECT_EQ(keys.getPreallocAmount(), ZrFileKeyManager::kDefaultPreallocAmount);
  {
    zrtest::LogCapture log(keyLog(), ZR_LOG_INFO);
    configure(keys, L"<config><file_key_manager prealloc_amnt='25'/></config>");
    EXPECT_TRUE(
        zrtest::anyLineContains(log.lines(), L"overriding default preallocation ammount with configured value: 25"));
  }
  EXPECT_EQ(keys.getPreallocAmount(), 25);
  // A range of no counters would hand the same counter out twice.
  for (const wchar_t* xml : {L"<config><file_key_manager prealloc_amnt='0'/></config>",
                             L"<config><file_key_manager prealloc_amnt='-4'/></config>"}) {
    zrtest::LogCapture log(keyLog(), ZR_LOG_ERROR);
    configure(keys, xml);
    // A refused amount leaves the last accepted value, 25, in place and does not bring back the
    // default.
    EXPECT_EQ(keys.getPreallocAmount(), 25) << xml;
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"refusing preallocation amount")) << xml;
  }
  ZrXmlFileParser<ZrConfigElement> parser;
  ZrConfigElement* root = parser.parseString(L"<config><file_key_manager/></config>");
  // An element without the attribute is an error, unlike a missing element, which leaves the
  // amount as it is. The throw also leaves 25 untouched.
  EXPECT_THROW(keys.configure(root), ZrConfigElementException);
  EXPECT_EQ(keys.getPreallocAmount(), 25);
}

}  // namespace
}  // namespace zrfilekeymanager_test

// Bucket write access: the lock record itself, and the per-volume cache that
// answers whether a bucket takes writes, over an in-memory database whose
// reads are counted and can be made to fail.

#include "volume/zrbucketaccess.h"
#include "test_support/zrthreadedsuite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/zrmemdatabase.h"
#include "dsid/zrdsidmanager.h"
#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrrecordwire.h"
#include "volume/zrbucketaccesscache.h"
#include "zrdatastoreobjecttypes.h"

namespace zrbucketaccess_test {
namespace {

// Counts block reads; a forced status or exception replaces the next reads.
class CountingDatabase : public ZrMemDatabase {
 public:
  using ZrMemDatabase::getRecord;
  // The count goes up before either forced failure is looked at, so a failed read counts as a
  // read. When both switches are set the exception wins.
  ZrDatabaseStatus getRecord(const ZrPath& path, ZrDataBlock& block, ZrTxn* txn) override {
    ++reads;
    if (throwOnRead) throw ZrDatastoreException(L"disk on fire");
    if (failWith) return *failWith;
    return ZrMemDatabase::getRecord(path, block, txn);
  }

  // Atomic because the concurrent test reaches getRecord through the cache from several threads.
  // The two switches below are plain members, set only by the failure test, which asks from one
  // thread.
  std::atomic<int> reads{0};
  // Stays in force until reset, so two questions in a row both fail instead of just the first.
  std::optional<ZrDatabaseStatus> failWith;
  bool throwOnRead = false;
};

using zrtest::onTheWire;

class BucketAccessTest : public ::testing::Test {
 protected:
  // Registration has to come before createFromRecord can build a ZrBucketAccess from its type
  // path. The DsId manager is one shared instance, so its defaults are restored before and after
  // each test to keep lock paths independent of test order.
  void SetUp() override {
    zrRegisterDatastoreObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
  }
  void TearDown() override { ZrDsIdManager::instance()->restoreDefaults(); }

  // With the default settings bucket 42 gives /zr/42/lock. The manager fills its first argument,
  // hence the local variable.
  static ZrDsId lockDsId(int32_t bucket) {
    ZrDsId path;
    ZrDsIdManager::instance()->getLockDsId(path, bucket);
    return path;
  }
  // Stores a bucket access record with the flag at the bucket's lock DsId.
  void storeLock(int32_t bucket, bool writesEnabled) {
    // The record goes straight into the database: the cache is not told and the read count does
    // not move. The ASSERT at the end leaves only this helper, so a failed save marks the test as
    // failed but the caller carries on.
    ZrBucketAccess access;
    access.setDsId(lockDsId(bucket));
    access.setWritesEnabled(writesEnabled);
    ZrRecord record;
    access.save(record);
    ASSERT_EQ(m_db.saveRecord(lockDsId(bucket), record, nullptr), DBS_SUCCESS);
  }
  static ZrLogger* log() { return zrGetLogger(L"datastore.bucket_access"); }
  static bool anyContains(const std::vector<std::wstring>& lines, const std::wstring& text) {
    for (const std::wstring& line : lines) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  }

  // Declared before the cache, which is built with a pointer to it. Members are destroyed in
  // reverse order, so the database also outlives the cache.
  CountingDatabase m_db;
  ZrBucketAccessCache m_cache{&m_db};
};

ZR_THREADED_SUITE(BucketAccessTest);

TEST_F(BucketAccessTest, RecordStartsWritableWithFlags12AndNeedsItsFlag) {
  ZrBucketAccess fresh;
  EXPECT_TRUE(fresh.getWritesEnabled());
  EXPECT_EQ(fresh.getAccessFlags(), 12u);
  EXPECT_EQ(lockDsId(42).getPath(), L"/zr/42/lock");

  // Sets the flag to false, the opposite of a fresh object's value, so that a load which silently
  // kept the default would show up below.
  ZrBucketAccess access;
  access.setDsId(lockDsId(42));
  access.setWritesEnabled(false);
  const ZrRecord record = onTheWire(access);
  EXPECT_EQ(record.getObjectTypePath(), L"ZrBucketAccess.ZrDatastoreObject");
  uint32_t flags = 0;
  EXPECT_EQ(ZrRecordAccess::getInt32(record, "f", flags), ZrRecordAccess::kFound);
  EXPECT_EQ(flags, 12u);

  // Built by type from the stored record, the way a volume reads it back.
  std::unique_ptr<ZrDatastoreObject> loaded = ZrDatastoreObject::createFromRecord(&record);
  // The cast gives null when the type path led to some other class, and the ASSERT then ends the
  // test before the pointer is used.
  auto* typed = dynamic_cast<ZrBucketAccess*>(loaded.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_FALSE(typed->getWritesEnabled());
  EXPECT_EQ(typed->getDsId(), lockDsId(42));

  // A record without "we" does not load.
  ZrDatastoreObject plain;
  // A plain base object supplies the common fields but no "we". Relabelling its type path
  // afterwards leaves the missing flag as what sets the record apart from a real lock record.
  plain.setDsId(lockDsId(42));
  ZrRecord withoutFlag = onTheWire(plain);
  withoutFlag.setObjectTypePath(L"ZrBucketAccess.ZrDatastoreObject", false);
  ZrBucketAccess bad;
  // The object itself refuses the record with an exception. The cache answers the same situation
  // with read-only, as the "we missing" case of the next but one test shows.
  EXPECT_THROW(bad.load(withoutFlag), ZrRecordException);
}

TEST_F(BucketAccessTest, BucketWithoutLockRecordIsWritableAndCached) {
  zrtest::LogCapture capture(log(), ZR_LOG_INFO);
  EXPECT_TRUE(m_cache.isWritable(5));
  EXPECT_EQ(m_db.reads, 1);
  // The whole message list is compared, so the missing record gives exactly one line, and it
  // counts as a normal state: the bucket stays writable.
  EXPECT_EQ(capture.messages(), std::vector<std::wstring>{L"not found wr lock object for 5"});

  // A record stored behind the cache's back is not seen: the answer is kept.
  storeLock(5, false);
  // The record now says false, yet the answer is still true with one read in total. Absence of a
  // record is cached like a stored flag, so a change of access has to go through setWritable to be
  // seen.
  EXPECT_TRUE(m_cache.isWritable(5));
  EXPECT_EQ(m_db.reads, 1);
}

TEST_F(BucketAccessTest, LockRecordDecidesAndUnreadableFlagMeansReadOnly) {
  struct Case {
    const char* name;
    int32_t bucket;
    // Writes the record under test at the bucket's lock DsId.
    void (*store)(ZrRecord& record);
    bool writable;
    const wchar_t* error;  // expected error line, or null
  };
  // An absent field gives status 2 and a field of the wrong type status 1. The integer 1 is not
  // taken as true. Both mean read-only, unlike a bucket with no lock record at all, which is
  // writable. Each case has its own bucket number, as an answer cached for an earlier case would
  // otherwise be returned.
  const Case cases[] = {
      {"we false", 11, [](ZrRecord& r) { ZrRecordAccess::setBool(r, "we", false, 0); }, false, nullptr},
      {"we true", 12, [](ZrRecord& r) { ZrRecordAccess::setBool(r, "we", true, 0); }, true, nullptr},
      {"we missing", 13, [](ZrRecord&) {}, false, L"getFieldValue /zr/13/lock failed with status 2"},
      {"we not a boolean", 14, [](ZrRecord& r) { ZrRecordAccess::setInt32(r, "we", 1, 0); }, false,
       L"getFieldValue /zr/14/lock failed with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrDatastoreObject base;
    base.setDsId(lockDsId(c.bucket));
    // Starts from a base object without "we" and relabels it, so that the case's own function
    // alone decides what the flag field holds. Saving a ZrBucketAccess would always write a valid
    // flag.
    ZrRecord record = onTheWire(base);
    record.setObjectTypePath(L"ZrBucketAccess.ZrDatastoreObject", false);
    c.store(record);
    ASSERT_EQ(m_db.saveRecord(lockDsId(c.bucket), record, nullptr), DBS_SUCCESS);

    zrtest::LogCapture capture(log(), ZR_LOG_ERROR);
    // The cases share one database and its running count, so the reads of this case are measured
    // as a difference.
    const int before = m_db.reads;
    EXPECT_EQ(m_cache.isWritable(c.bucket), c.writable);
    EXPECT_EQ(m_cache.isWritable(c.bucket), c.writable);
    EXPECT_EQ(m_db.reads - before, 1) << "the answer is cached after the first question";
    if (c.error) {
      ASSERT_EQ(capture.messages().size(), 1u);
      // Error lines carry a prefix before the text, so just the end is compared.
      EXPECT_TRUE(capture.messages()[0].ends_with(c.error)) << capture.messages()[0];
    } else {
      EXPECT_TRUE(capture.messages().empty());
    }
  }
}

// A failed read answers writable even though the stored flag is false, and nothing is kept, so the
// next question tries the database again. The running count shows it: two reads with a failure
// status, a third that throws, and a fourth that succeeds.
TEST_F(BucketAccessTest, DatabaseFailureAnswersWritableWithoutCaching) {
  storeLock(7, false);
  zrtest::LogCapture capture(log(), ZR_LOG_ERROR);
  m_db.failWith = DBS_FAILURE;
  EXPECT_TRUE(m_cache.isWritable(7));
  EXPECT_TRUE(m_cache.isWritable(7));
  EXPECT_EQ(m_db.reads, 2) << "a failed read is not cached";
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_TRUE(capture.messages()[0].ends_with(L"getRecord at /zr/7/lock failed with DB status 4"));

  // A back end that throws fails the same way.
  m_db.failWith.reset();
  m_db.throwOnRead = true;
  EXPECT_TRUE(m_cache.isWritable(7));
  EXPECT_EQ(m_db.reads, 3);
  EXPECT_TRUE(anyContains(capture.messages(), L"getRecord at /zr/7/lock failed with DB status 4"));

  // Once the database answers, the stored flag is read and kept.
  m_db.throwOnRead = false;
  // The first question makes the fourth read and finds false; the second is answered from the
  // cache, so the count stays at 4.
  EXPECT_FALSE(m_cache.isWritable(7));
  EXPECT_FALSE(m_cache.isWritable(7));
  EXPECT_EQ(m_db.reads, 4);
}

TEST_F(BucketAccessTest, SetWritableAnswersAtOnceWithoutReadingAndOnlyForItsBucket) {
  storeLock(3, true);
  // The stored record still says true. The cache takes the new answer without reading the record
  // first and without changing it.
  m_cache.setWritable(3, false);
  EXPECT_FALSE(m_cache.isWritable(3));
  EXPECT_EQ(m_db.reads, 0);
  m_cache.setWritable(3, true);
  EXPECT_TRUE(m_cache.isWritable(3));
  EXPECT_EQ(m_db.reads, 0);

  // Another bucket is still loaded from its own record.
  storeLock(4, false);
  EXPECT_FALSE(m_cache.isWritable(4));
  EXPECT_EQ(m_db.reads, 1);
  // Replaces an answer that was already loaded, again with no read; the record of bucket 4 keeps
  // its false.
  m_cache.setWritable(4, true);
  EXPECT_TRUE(m_cache.isWritable(4));
  EXPECT_EQ(m_db.reads, 1);
}

TEST_F(BucketAccessTest, UndefinedBucketIsNeverWritableAndNeverRead) {
  zrtest::LogCapture capture(log(), ZR_LOG_ERROR);
  // Granting access to the undefined bucket has no effect on the answer below. The single error
  // line comes from isWritable, so the set itself logs no error.
  m_cache.setWritable(ZrBucketAccessCache::kUndefinedBucket, true);
  EXPECT_FALSE(m_cache.isWritable(ZrBucketAccessCache::kUndefinedBucket));
  EXPECT_EQ(m_db.reads, 0);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].ends_with(L"<isWritable> DS_UID_UNDEFINED"));
}

TEST_F(BucketAccessTest, ConcurrentQuestionsLoadEachBucketOnce) {
  constexpr int kThreads = 8;
  constexpr int kBuckets = 20;
  // Even buckets get a record that forbids writes and odd ones get none, so both the found and the
  // missing path are loaded under contention.
  for (int32_t bucket = 1; bucket <= kBuckets; ++bucket) {
    if (bucket % 2 == 0) storeLock(bucket, false);
  }
  // Holds each thread until all eight have arrived, so that their first questions overlap instead
  // of running one after another.
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference, which holds because the threads are joined before
    // those locals go away.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread asks for every bucket once, starting at 1 + t. Thread 7 starts at bucket 8 and
      // at i = 13 wraps round to 1 + 20 % 20 = 1.
      for (int i = 0; i < kBuckets; ++i) {
        // Threads walk the buckets from different places.
        const int32_t bucket = 1 + (i + t) % kBuckets;
        if (m_cache.isWritable(bucket) != (bucket % 2 != 0)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // 160 questions lead to 20 reads, so threads that meet on a bucket not yet loaded must share one
  // load.
  EXPECT_EQ(m_db.reads, kBuckets);
}

}  // namespace
}  // namespace zrbucketaccess_test

// File reference listeners: references and errors reach the listener's
// callbacks in posting order on its own group; a reference whose task never
// runs is released exactly once with it; an error without an object posts
// nothing.

#include "filecachemanager/zrfilereflistener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecache/zrfilecache.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filecachemanager/zrfileref.h"
#include "filegroup/zrfilegroup.h"
#include "platform/zrmutex.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"

namespace zrfilereflistener_test {
namespace {

const ZrDsId kGroupId(L"/1/grp_listener");
constexpr wchar_t kCacheName[] = L"file ref listener test cache";
constexpr wchar_t kVersionKey[] = L"!7_1";

// Builds a reference that takes over a count already in the cache, so the caller must have called
// insertReferenced for kVersionKey first.
std::unique_ptr<ZrFileRef> cachedRef() {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(kGroupId);
  group->getGlobalMap()[kVersionKey].setCacheName(kCacheName);
  return std::make_unique<ZrFileRef>(std::move(group), kVersionKey);
}

ZrFileCache& testCache() {
  ZrFileCache& cache = ZrFileCacheManager::instance()->getCache(kCacheName);
  // A cache accepts nothing until it has a limit, so this has to come before the first insert.
  // Later calls set the same value on the same shared cache.
  cache.setLimit(1000);
  return cache;
}

// Journals each callback as one line; keeps the reference it is handed.
class Journal : public ZrFileRefListener {
 public:
  using ZrFileRefListener::ZrFileRefListener;
  // Shutdown belongs in this destructor: once it has finished, the mutex and vectors are destroyed
  // and the overrides below can no longer be reached by a callback.
  ~Journal() override { shutdown(); }

  void handleReference(std::unique_ptr<ZrFileRef> fileRef) override {
    ZrMutexLock lock(m_mutex);
    // The key is read before the move on the next line, which leaves fileRef null.
    m_lines.push_back(L"ref " + fileRef->getKey());
    m_refs.push_back(std::move(fileRef));
  }
  void handleError(std::unique_ptr<ZrObject> object, const wchar_t* message) override {
    // The cast gives null for an object of another type, which is then journalled as "?".
    auto* dsObject = dynamic_cast<ZrDatastoreObject*>(object.get());
    ZrMutexLock lock(m_mutex);
    m_lines.push_back(L"error " + (dsObject ? dsObject->getName() : std::wstring(L"?")) + L": " + message);
  }
  // Returns a copy made under the lock, so a test can compare it while callbacks may still append
  // on a pool thread.
  std::vector<std::wstring> lines() {
    ZrMutexLock lock(m_mutex);
    return m_lines;
  }

 private:
  ZrMutex m_mutex;
  std::vector<std::wstring> m_lines;
  // Keeps delivered references held until the journal is destroyed; dropping them in the callback
  // would release their cache counts at once.
  std::vector<std::unique_ptr<ZrFileRef>> m_refs;
};

std::unique_ptr<ZrDatastoreObject> named(const std::wstring& name) {
  auto object = std::make_unique<ZrDatastoreObject>();
  object->setName(name);
  return object;
}

class ZrFileRefListenerTest : public testing::Test {
 protected:
  void SetUp() override { pool.start(); }
  // Runs after the test body's locals are gone, so a journal is destroyed while its pool still
  // exists.
  void TearDown() override { pool.stop(); }
  ZrThreadTaskManager pool{L"FileRefListenerTestPool"};
};

ZR_THREADED_SUITE(ZrFileRefListenerTest);

TEST_F(ZrFileRefListenerTest, ReferencesAndErrorsArriveInPostingOrder) {
  ZrFileCache& cache = testCache();
  ASSERT_TRUE(cache.insertReferenced(kGroupId, kVersionKey, L"file:///tmp/a", L"", 10));
  // With the group not yet started, all three tasks queue up first, and the journal then shows
  // posting order rather than timing.
  Journal journal(&pool, ZrResponseListener::StartMode::kStartLater);
  journal.postError(named(L"first"), L"no server");
  postFileRef(cachedRef(), journal);
  std::wstring message = L"disk full";
  journal.postError(named(L"second"), message);
  // The journal must still show "disk full", so the posted task cannot depend on the caller's
  // string after postError returns.
  message = L"changed after posting";
  journal.getTaskGroup()->start();
  // Both callbacks and errors have to be finished before the lines and the count are read.
  journal.getTaskGroup()->waitForAllTasks();
  EXPECT_EQ(journal.lines(),
            (std::vector<std::wstring>{L"error first: no server", L"ref !7_1", L"error second: disk full"}));
  // The delivered reference is the listener's: still held.
  EXPECT_EQ(cache.getReferenceCount(kGroupId, kVersionKey), 1);
}

TEST_F(ZrFileRefListenerTest, UndeliveredReferenceIsReleasedOnceWhenTheGroupStops) {
  ZrFileCache& cache = testCache();
  ASSERT_TRUE(cache.insertReferenced(kGroupId, L"!7_2", L"file:///tmp/b", L"", 10));
  // Two counts make a double release visible: one release leaves 1, a second would leave 0.
  ASSERT_TRUE(cache.insertReferenced(kGroupId, L"!7_2", L"file:///tmp/b", L"", 10));  // another holder
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(kGroupId);
  group->getGlobalMap()[L"!7_2"].setCacheName(kCacheName);
  {
    Journal journal(&pool, ZrResponseListener::StartMode::kStartLater);
    postFileRef(std::make_unique<ZrFileRef>(std::move(group), L"!7_2"), journal);
    EXPECT_EQ(journal.getTaskGroup()->pendingCount(), 1u);
    // Dropping the queued task destroys the reference it owns, taking the count from 2 to 1
    // without calling handleReference.
    journal.cancelPending();
    EXPECT_EQ(cache.getReferenceCount(kGroupId, L"!7_2"), 1);
    EXPECT_TRUE(journal.lines().empty());
  }
  // Destroying the listener takes nothing more.
  EXPECT_EQ(cache.getReferenceCount(kGroupId, L"!7_2"), 1);
}

TEST_F(ZrFileRefListenerTest, ErrorWithoutObjectPostsNothing) {
  Journal journal(&pool);
  journal.postError(nullptr, L"lost");
  EXPECT_EQ(journal.getTaskGroup()->pendingCount(), 0u);
  // On a running group, a pending count of zero could also mean that a task has already been
  // picked up, so the test waits and then checks that no callback left a line.
  journal.getTaskGroup()->waitForAllTasks();
  EXPECT_TRUE(journal.lines().empty());
}

}  // namespace
}  // namespace zrfilereflistener_test

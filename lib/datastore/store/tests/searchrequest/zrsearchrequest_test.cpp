// The search requests and their result listeners, against a session double
// that answers on the calling thread as a local volume does (or later, or
// not at all): validation refuses each malformed request without reaching
// the session, a blocking search returns only after the handler ran, a
// released listener is never called, and a failed issue leaves the
// listener clean.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "platform/zrmutex.h"
#include "query/zrmembershipspec.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchindexinfo.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchresult.h"
#include "searchclause/zrsearchfileextensionquery.h"
#include "searchclause/zrsearchfilenamequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchuserqueries.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchrequest/zrsearchquery.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchsession.h"
#include "searchrequest/zrsearchuserquery.h"
#include "searchrequest/zrsearchuserresultlistener.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "zrdatastoreobjecttypes.h"

namespace zrsearchrequest_test {
namespace {

ZrAuthToken userToken(int32_t user) {
  ZrAuthToken token;
  token.setUserId(user);
  return token;
}

ZrAuthToken superToken() {
  ZrAuthToken token;
  token.setUserId(0);
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

// Answers each search through onSearch, on the caller's thread.
class FakeSession : public ZrSearchSession {
 public:
  explicit FakeSession(ZrAuthToken token) : m_token(std::move(token)) {}
  // The pool the listeners built for sessions run on.
  static ZrThreadTaskManager& pool() {
    static ZrThreadTaskManager* const s_pool = [] {
      auto* made = new ZrThreadTaskManager(L"SearchRequestTest");
      made->start();
      return made;
    }();
    return *s_pool;
  }
  const ZrAuthToken& getToken() const override { return m_token; }
  int32_t getBucketId() override { return bucket; }
  ZrTaskManager* getCallbackTaskManager() const override { return &pool(); }
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override {
    ++calls;
    target = request.getTargetPath().getPath();
    issuedOffset = request.getQueryData().getPageOffset();
    if (onSearch) onSearch(request);
    return status;
  }
  int32_t executeUserSearch(ZrSearchUserQuery& request) override {
    ++calls;
    target = request.getTargetPath().getPath();
    if (const auto listener = request.getListener().lock()) {
      listener->postResult(std::make_unique<ZrSearchUserResult>(request.getQueryData().getId()));
    }
    return status;
  }

  int32_t bucket = -1;
  int32_t status = 0;
  int calls = 0;
  std::wstring target;
  int32_t issuedOffset = -1;
  std::function<void(ZrSearchQuery&)> onSearch;

 private:
  ZrAuthToken m_token;
};

class Recorder : public ZrSearchResultListener {
 public:
  using ZrSearchResultListener::ZrSearchResultListener;
  ~Recorder() override { shutdown(); }
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override {
    ZrMutexLock lock(m_lock);
    m_ids.push_back(result->getId());
  }
  std::vector<int32_t> ids() {
    ZrMutexLock lock(m_lock);
    return m_ids;
  }

 private:
  ZrMutex m_lock;
  std::vector<int32_t> m_ids;
};

class UserRecorder : public ZrSearchUserResultListener {
 public:
  using ZrSearchUserResultListener::ZrSearchUserResultListener;
  ~UserRecorder() override { shutdown(); }
  void handleSearchResult(std::unique_ptr<ZrSearchUserResult> /*result*/) override { ++handled; }
  std::atomic<int> handled{0};
};

void answerNow(ZrSearchQuery& request) {
  if (const auto listener = request.getListener().lock()) {
    listener->postResult(std::make_unique<ZrSearchResult>(request.getQueryData().getId()));
  }
}

class ZrSearchRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterDatastoreObjectTypes(); }
};

ZR_THREADED_SUITE(ZrSearchRequestTest);

TEST_F(ZrSearchRequestTest, ValidationRefusesEachMalformedRequestBeforeTheSession) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.search.query"), ZR_LOG_ERROR);
  const ZrSearchFileNameQuery byName(L"report");
  struct Case {
    const char* name;
    std::function<void(ZrSearchQuery&, FakeSession&)> setUp;
    const wchar_t* says;
  };
  const ZrMembershipSpec in7(ZrDsId(L"/zr/7/folder_a"), L"c", false, false);
  const ZrMembershipSpec in8(ZrDsId(L"/zr/8/folder_b"), L"c", false, false);
  const std::vector<Case> cases = {
      {"include specs of two buckets",
       [&](ZrSearchQuery& q, FakeSession&) {
         q.setQuery(byName);
         q.setIncludeSpecs({in7, in8});
       },
       L"Inconsistent search target owner id in include spec. found 7 and 8"},
      {"no query", [](ZrSearchQuery&, FakeSession&) {}, L"No query has been set."},
      {"a user-index query",
       [](ZrSearchQuery& q, FakeSession&) { q.setQuery(ZrSearchUserEmailSubstringQuery(L"ann")); },
       L"Given query is not for file/folder but for u"},
      {"an invalid query", [](ZrSearchQuery& q, FakeSession&) { q.setQuery(ZrSearchFileExtensionQuery()); },
       L"Given query is not valid. ZrSearchFileExtensionQuery"},
      {"a user-index filter",
       [&](ZrSearchQuery& q, FakeSession&) {
         q.setQuery(byName);
         const ZrSearchQueryFilterizer filter(ZrSearchUserEmailSubstringQuery(L"ann"));
         q.setFilter(&filter);
       },
       L"Given filter is not for file/folder but for u"},
      {"a sort of the user index",
       [&](ZrSearchQuery& q, FakeSession&) {
         q.setQuery(byName);
         ZrSearchQuerySortSpec sort;
         sort.addElement(ZrSearchQuerySortSpec::SortElement(zrSearchField(ZrSearchFieldId::kFnam), 0));
         q.setSort(sort);
       },
       L"Given sort spec is not for file/folder but for u"},
  };
  for (const Case& c : cases) {
    FakeSession session(userToken(7));
    auto listener = std::make_shared<Recorder>(&session);
    ZrSearchQuery request(&session, listener);
    c.setUp(request, session);
    log.clear();
    EXPECT_FALSE(request.search()) << c.name;
    EXPECT_EQ(session.calls, 0) << c.name;
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.says)) << c.name;
  }

  // A super user without bucket or collection names nothing to search.
  FakeSession super(superToken());
  auto listener = std::make_shared<Recorder>(&super);
  ZrSearchQuery request(&super, listener);
  request.setQuery(byName);
  EXPECT_FALSE(request.validate());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Neither user id nor collection to search was specified."));
}

TEST_F(ZrSearchRequestTest, ASearchGoesToTheTargetBucketAndReturnsAfterTheHandlerRan) {
  FakeSession session(userToken(7));
  session.onSearch = answerNow;
  auto listener = std::make_shared<Recorder>(&session);
  ZrSearchQuery request(&session, listener);
  request.setQuery(ZrSearchFileNameQuery(L"report"));
  request.setId(41);
  // An empty sort passes; the working bucket is the token's.
  ASSERT_TRUE(request.search());
  EXPECT_EQ(listener->ids(), std::vector<int32_t>{41});
  EXPECT_EQ(session.target, L"/zr/7");
  EXPECT_TRUE(request.getQueryData().getIndexInfo().isFileIndex());

  // An include collection of another bucket targets that bucket; the next
  // page goes out with its own offset.
  request.setIncludeSpecs({ZrMembershipSpec(ZrDsId(L"/zr/9/shared"), L"c", true, false)});
  request.setPageOffset(100);
  request.setId(42);
  ASSERT_TRUE(request.search());
  EXPECT_EQ(session.target, L"/zr/9");
  EXPECT_EQ(session.issuedOffset, 100);
  EXPECT_EQ(listener->ids(), (std::vector<int32_t>{41, 42}));

  // Answered later from another thread: search still waits for the handler.
  std::thread answerer;
  session.onSearch = [&](ZrSearchQuery& r) {
    std::weak_ptr<ZrSearchResultListener> weak = r.getListener();
    answerer = std::thread([weak] {
      if (const auto l = weak.lock()) l->postResult(std::make_unique<ZrSearchResult>(43));
    });
  };
  ASSERT_TRUE(request.search());
  answerer.join();
  EXPECT_EQ(listener->ids(), (std::vector<int32_t>{41, 42, 43}));
}

TEST_F(ZrSearchRequestTest, AReleasedListenerIsNeverCalledAndAFailedIssueLeavesItClean) {
  zrtest::LogCapture log(zrGetLogger(L"datastore.search.listener"), ZR_LOG_DEBUG3);
  FakeSession session(userToken(7));
  auto listener = std::make_shared<Recorder>(&session);
  ZrSearchQuery request(&session, listener);
  request.setQuery(ZrSearchFileNameQuery(L"report"));

  // The session fails: nothing is awaited, and a late answer is deleted.
  session.status = 3;
  EXPECT_FALSE(request.search());
  EXPECT_EQ(listener->getPending().getCount(), 0);
  EXPECT_FALSE(listener->getNotifyUser());
  listener->postResult(std::make_unique<ZrSearchResult>(5));
  listener->getTaskGroup()->waitForAllTasks();
  EXPECT_TRUE(listener->ids().empty());
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"[0]:"));

  // Released by its consumer: a search never reaches the session.
  session.status = 0;
  listener.reset();
  EXPECT_FALSE(request.search());
  EXPECT_EQ(session.calls, 1);

  // A result queued for a listener its consumer lets go of before the
  // caller task runs is logged and deleted.
  ZrTaskGroupPtr group = ZrTaskGroup::create(&FakeSession::pool(), true);
  auto onGroup = std::make_shared<Recorder>(group.get());
  std::weak_ptr<Recorder> watch = onGroup;
  onGroup->postResult(std::make_unique<ZrSearchResult>(6));
  onGroup.reset();
  EXPECT_TRUE(watch.expired());
  group->start();
  group->waitForAllTasks();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"search listener no longer exists. id:6"));
}

TEST_F(ZrSearchRequestTest, TheLastReferenceMayGoWhileItsCallerTaskRuns) {
  // A listener with its own group whose consumer lets go of it while its
  // result is being handled: the caller task holds the last reference,
  // which must not be dropped on the listener's own group.
  FakeSession session(userToken(7));
  auto listener = std::make_shared<Recorder>(&session);
  std::weak_ptr<Recorder> watch = listener;
  ZrSearchQuery request(&session, listener);
  request.setQuery(ZrSearchFileNameQuery(L"report"));
  session.onSearch = [&](ZrSearchQuery& r) {
    answerNow(r);
    listener.reset();
  };
  EXPECT_TRUE(request.searchAsync());
  // The release runs on the default pool: the listener goes, no deadlock.
  EXPECT_TRUE(zrtest::waitUntil([&] { return watch.expired(); }));
}

TEST_F(ZrSearchRequestTest, AUserSearchNeedsASuperUserAndTheUserIndex) {
  {
    FakeSession session(userToken(7));
    EXPECT_THROW(ZrSearchUserQuery(&session, std::make_shared<UserRecorder>(&session), ZrSearchQueryData()),
                 ZrSearchQueryException);
  }
  zrtest::LogCapture log(zrGetLogger(L"datastore.search.user.query"), ZR_LOG_ERROR);
  FakeSession session(superToken());
  auto userListener = std::make_shared<UserRecorder>(&session);

  ZrSearchQueryData fileQuery;
  const ZrSearchFileNameQuery byName(L"report");
  fileQuery.setQuery(&byName);
  ZrSearchUserQuery refused(&session, userListener, fileQuery);
  EXPECT_FALSE(refused.search());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Given query is not for user search but for f"));

  // An invalid filter of the wrong index is reported as not valid.
  ZrSearchQueryData data;
  const ZrSearchUserEmailSubstringQuery byEmail(L"ann");
  data.setQuery(&byEmail);
  const ZrSearchQueryFilterizer empty;
  data.setFilter(&empty);
  ZrSearchUserQuery badFilter(&session, userListener, data);
  EXPECT_FALSE(badFilter.search());
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"Given filter is not valid. ZrSearchQueryFilterizer"));
  EXPECT_EQ(session.calls, 0);

  // Include collections of two buckets do not matter; the index becomes
  // the user index whatever the caller set, and the target is /zr/1.
  data.setFilter(nullptr);
  data.includeSpecs() = {ZrMembershipSpec(ZrDsId(L"/zr/7/a"), L"c", false, false),
                         ZrMembershipSpec(ZrDsId(L"/zr/8/b"), L"c", false, false)};
  data.setId(9);
  ZrSearchUserQuery request(&session, userListener, data);
  ASSERT_TRUE(request.search());
  EXPECT_EQ(userListener->handled.load(), 1);
  EXPECT_EQ(session.target, L"/zr/1");
  EXPECT_EQ(request.getQueryData().getIndexInfo().getType(), L"u");
}

}  // namespace
}  // namespace zrsearchrequest_test

#pragma once
// Test doubles for the query tests: a session whose query operations record
// their calls and answer with set statuses (and may run a hook that plays
// the volume's part), and a listener that journals every callback it gets.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "platform/zrmutex.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "query/zrquerysession.h"
#include "query/zrrecordchanges.h"
#include "record/zrrecord.h"
#include "util/zrpath.h"

namespace zrtest {

class FakeSession : public ZrQuerySession {
 public:
  explicit FakeSession(ZrTaskManager* manager, std::atomic<int>* destroyed = nullptr)
      : m_manager(manager), m_destroyed(destroyed) {}
  ~FakeSession() override {
    if (m_destroyed != nullptr) ++*m_destroyed;
  }

  ZrTaskManager* getCallbackTaskManager() const override { return m_manager; }
  int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) override {
    calls.push_back("count");
    if (hook) hook("count", *query);
    *count = 7;
    return countStatus;
  }
  int32_t executeQuery(ZrQuery* query) override { return run("execute", query, executeStatus); }
  int32_t executeQueryAsync(ZrQuery* query) override { return run("executeAsync", query, executeStatus); }
  int32_t openQuery(ZrQuery* query) override { return run("open", query, openStatus); }
  void closeQuery(ZrQuery* query) override { run("close", query, 0); }
  void stopQuery(ZrQuery* query) override { run("stop", query, 0); }

  // Runs in every query operation, before it answers.
  std::function<void(const std::string& call, ZrQuery& query)> hook;
  // The operation that throws ZrDatastoreException instead of answering.
  std::string throwOn;
  int32_t openStatus = 0;
  int32_t executeStatus = 0;
  int32_t countStatus = 0;
  std::vector<std::string> calls;

 private:
  int32_t run(const char* call, ZrQuery* query, int32_t status) {
    calls.push_back(call);
    if (hook) hook(call, *query);
    if (throwOn == call) throw ZrDatastoreException(L"volume gone");
    return status;
  }

  ZrTaskManager* m_manager;
  std::atomic<int>* m_destroyed;
};

// Changes that count the live instances, to show that no payload leaks.
class TrackedChanges : public ZrRecordChanges {
 public:
  static std::atomic<int>& live() {
    static std::atomic<int> count{0};
    return count;
  }
  TrackedChanges() { ++live(); }
  ~TrackedChanges() override { --live(); }
};

// Journals each callback as "<kind> <record path>" in arrival order, and
// whether two callbacks ever ran at once or on the test's thread.
class JournalListener : public ZrQueryListener {
 public:
  using ZrQueryListener::handleFailTestSpec;
  using ZrQueryListener::handleRemove;
  using ZrQueryListener::handleUpdate;

  explicit JournalListener(ZrQuerySession* session) : ZrQueryListener(session) {}

  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes, bool flag) override {
    note(L"update", record.get(), changes != nullptr, flag);
  }
  void handleRemove(std::unique_ptr<ZrRecord> record, bool flag) override {
    note(L"remove", record.get(), false, flag);
  }
  void handleAccessRevoked(const ZrPath& path, ZrChangeId changeId, bool flag) override {
    note(L"revoked " + path.getPath() + L" " + std::to_wstring(changeId), nullptr, false, flag);
  }
  void handleFailTestSpec(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges> changes) override {
    note(L"failtest", record.get(), changes != nullptr, false);
  }
  void handleAclUpdate() override { note(L"acl", nullptr, false, false); }
  void updatesComplete() override { note(L"complete", nullptr, false, false); }
  void handleReopening() override { note(L"reopening", nullptr, false, false); }
  void handleError() override { note(L"error", nullptr, false, false); }

  std::vector<std::wstring> events() {
    ZrMutexLock lock(m_mutex);
    return m_events;
  }
  bool overlapped() const { return m_overlapped; }
  bool ranOnTestThread() const { return m_ranOnTestThread; }

 private:
  void note(const std::wstring& kind, const ZrRecord* record, bool changes, bool flag) {
    if (m_running.fetch_add(1) != 0) m_overlapped = true;
    if (std::this_thread::get_id() == m_testThread) m_ranOnTestThread = true;
    std::wstring text = kind;
    if (record != nullptr) {
      bool ok = false;
      text += L" " + ZrDatastoreObject::readDsIdIfPresent(*record, ok).getPath();
    }
    if (changes) text += L" +changes";
    if (flag) text += L" +flag";
    {
      ZrMutexLock lock(m_mutex);
      m_events.push_back(text);
    }
    m_running.fetch_sub(1);
  }

  ZrMutex m_mutex;
  std::vector<std::wstring> m_events;
  std::atomic<int> m_running{0};
  std::atomic<bool> m_overlapped{false};
  std::atomic<bool> m_ranOnTestThread{false};
  const std::thread::id m_testThread = std::this_thread::get_id();
};

}  // namespace zrtest

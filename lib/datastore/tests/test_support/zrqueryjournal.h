#pragma once
// zrtest::QueryJournal: a query listener that journals what its query tells
// it, for tests of open and executed queries: "u:<key>" per update (the
// record's name, or its path), "complete", "error", "reopening". Told on
// the session's response threads; read from the test's thread.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dsobject/zrdatastoreobject.h"
#include "platform/zrmutex.h"
#include "query/zrquerylistener.h"
#include "query/zrrecordchanges.h"

namespace zrtest {

class QueryJournal : public ZrQueryListener {
 public:
  // What an update is journalled under.
  enum class Key { kName, kPath };
  explicit QueryJournal(ZrQuerySession* session, Key key = Key::kName) : ZrQueryListener(session), m_key(key) {}
  using ZrQueryListener::handleUpdate;
  void handleUpdate(std::unique_ptr<ZrDatastoreObject> object, std::unique_ptr<ZrRecordChanges>, bool) override {
    note(L"u:" + (m_key == Key::kName ? object->getName() : object->getDsId().getPath()));
  }
  void updatesComplete() override { note(L"complete"); }
  void handleError() override { note(L"error"); }
  void handleReopening() override { note(L"reopening"); }
  std::vector<std::wstring> journal() {
    ZrMutexLock lock(m_lock);
    return m_journal;
  }
  size_t count(const std::wstring& entry) {
    const std::vector<std::wstring> all = journal();
    return static_cast<size_t>(std::count(all.begin(), all.end(), entry));
  }

 private:
  void note(const std::wstring& entry) {
    ZrMutexLock lock(m_lock);
    m_journal.push_back(entry);
  }
  const Key m_key;
  ZrMutex m_lock;
  std::vector<std::wstring> m_journal;
};

}  // namespace zrtest

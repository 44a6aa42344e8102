#include "searchrequest/zrsearchresultlistenerbase.h"

#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "search/zrsearchresult.h"
#include "searchdata/zrsearchuserresult.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchuserresultlistener.h"
#include "task/zrclosuretask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"

namespace {

// What the log lines of the two kinds of results say.
template <class R>
struct SearchResultTraits;

template <>
struct SearchResultTraits<ZrSearchResult> {
  static ZrLogger* log() {
    static ZrLogger* const s_log = zrGetLogger(L"datastore.search.listener");
    return s_log;
  }
  static constexpr const wchar_t* kCountName = L" numDocs:";
  static constexpr const wchar_t* kMoreName = L" mayHaveMore:";
  static size_t count(const ZrSearchResult& result) { return result.getDocs().size(); }
  static std::wstring first(const ZrSearchResult& result) {
    const ZrSearchResult::Document& doc = result.getDocs().front();
    return doc.getDsId().getPath() + L" " + doc.getFile();
  }
};

template <>
struct SearchResultTraits<ZrSearchUserResult> {
  static ZrLogger* log() {
    static ZrLogger* const s_log = zrGetLogger(L"datastore.search.user.listener");
    return s_log;
  }
  static constexpr const wchar_t* kCountName = L" numUsers:";
  static constexpr const wchar_t* kMoreName = L" hasMore:";
  static size_t count(const ZrSearchUserResult& result) { return result.getUsers().size(); }
  static std::wstring first(const ZrSearchUserResult& result) {
    bool present = false;
    return ZrDatastoreObject::readDsIdIfPresent(result.getUsers().front().getRecord(), present).getPath();
  }
};

}  // namespace

template <class L, class R>
ZrSearchResultListenerBase<L, R>::ZrSearchResultListenerBase(ZrTaskManager* manager)
    : ZrSearchResultListenerBase(makeOwnGroup(manager)) {}

template <class L, class R>
ZrSearchResultListenerBase<L, R>::ZrSearchResultListenerBase(ZrTaskGroupPtr ownGroup)
    : ZrResponseListener(ownGroup.get()), m_ownGroup(std::move(ownGroup)) {}

template <class L, class R>
ZrTaskGroupPtr ZrSearchResultListenerBase<L, R>::makeOwnGroup(ZrTaskManager* manager) {
  ZrTaskGroupPtr group = ZrTaskGroup::create(manager != nullptr ? manager : ZrThreadTaskManager::getDefault(), true);
  group->start();
  return group;
}

template <class L, class R>
ZrSearchResultListenerBase<L, R>::ZrSearchResultListenerBase(ZrTaskGroup* group) : ZrResponseListener(group) {}

template <class L, class R>
ZrSearchResultListenerBase<L, R>::~ZrSearchResultListenerBase() = default;

template <class L, class R>
void ZrSearchResultListenerBase<L, R>::postResult(std::unique_ptr<R> result) {
  using Traits = SearchResultTraits<R>;
  const size_t count = Traits::count(*result);
  ZR_LOG(Traits::log(), ZR_LOG_DEBUG3,
         L"adding search listener caller task. id:" << result->getId() << Traits::kCountName << count << L" this:"
                                                    << static_cast<const void*>(this));
  if (count > 0) ZR_LOG(Traits::log(), ZR_LOG_DEBUG3, L"[0]:" << Traits::first(*result));
  std::weak_ptr<L> listener = static_cast<L*>(this)->weak_from_this();
  // The closure is copied into its task, so the result travels in a shared
  // box; whatever is still in it goes with the task.
  auto box = std::make_shared<std::unique_ptr<R>>(std::move(result));
  getTaskGroup()->addTask(std::make_unique<ZrClosureTask>([listener, box] {
    std::shared_ptr<L> strong = listener.lock();
    if (!strong) {
      ZR_LOG(Traits::log(), ZR_LOG_DEBUG3, L"search listener no longer exists. id:" << (*box)->getId());
      return;
    }
    // When this was the last reference the listener goes with the task;
    // its own group is then deleted once this task has completed.
    strong->invokeListener(std::move(*box));
  }));
}

template <class L, class R>
void ZrSearchResultListenerBase<L, R>::invokeListener(std::unique_ptr<R> result) {
  using Traits = SearchResultTraits<R>;
  const bool notify = getNotifyUser();
  ZR_LOG(Traits::log(), ZR_LOG_DEBUG3,
         L"search invokeListener. id:" << result->getId() << Traits::kCountName << Traits::count(*result)
                                       << Traits::kMoreName << result->getMore() << L" err:" << result->getErr()
                                       << L" notifyUser:" << notify << L" this:" << static_cast<const void*>(this));
  if (!notify) return;
  deliver(std::move(result));
  if (m_pending.getCount() > 0) m_pending.decrement();
}

template <class L, class R>
bool ZrSearchResultListenerBase<L, R>::waitResult() {
  ZR_LOG(SearchResultTraits<R>::log(), ZR_LOG_DEBUG3,
         L"search listener waitResult. timeout:" << 0 << L" this:" << static_cast<const void*>(this));
  m_pending.wait();
  return true;
}

template class ZrSearchResultListenerBase<ZrSearchResultListener, ZrSearchResult>;
template class ZrSearchResultListenerBase<ZrSearchUserResultListener, ZrSearchUserResult>;

#include "searchrequest/zrsearchuserresultlistener.h"

#include <utility>

#include "searchdata/zrsearchuserresult.h"
#include "searchrequest/zrsearchsession.h"

ZrSearchUserResultListener::ZrSearchUserResultListener(ZrSearchSession* session)
    : ZrSearchResultListenerBase(session != nullptr ? session->getCallbackTaskManager() : nullptr) {}

ZrSearchUserResultListener::ZrSearchUserResultListener(ZrTaskGroup* group) : ZrSearchResultListenerBase(group) {}

ZrSearchUserResultListener::~ZrSearchUserResultListener() = default;

void ZrSearchUserResultListener::deliver(std::unique_ptr<ZrSearchUserResult> result) {
  handleSearchResult(std::move(result));
}

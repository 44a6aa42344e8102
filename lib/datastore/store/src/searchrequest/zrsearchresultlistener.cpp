#include "searchrequest/zrsearchresultlistener.h"

#include <utility>

#include "search/zrsearchresult.h"
#include "searchrequest/zrsearchsession.h"

ZrSearchResultListener::ZrSearchResultListener(ZrSearchSession* session)
    : ZrSearchResultListenerBase(session != nullptr ? session->getCallbackTaskManager() : nullptr) {}

ZrSearchResultListener::ZrSearchResultListener(ZrTaskGroup* group) : ZrSearchResultListenerBase(group) {}

ZrSearchResultListener::~ZrSearchResultListener() = default;

void ZrSearchResultListener::deliver(std::unique_ptr<ZrSearchResult> result) { handleSearchResult(std::move(result)); }

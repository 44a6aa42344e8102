#pragma once
// ZrSearchResultListener: the consumer of file and folder search results
// (ZrSearchResult). A consumer derives from it, implements
// handleSearchResult and owns it through a std::shared_ptr while a search
// can answer (the search request keeps only a weak reference). Results
// arrive on the listener's task group, one at a time
// (zrsearchresultlistenerbase.h).
//
// Thread safety: handleSearchResult runs on the listener's group only.

#include <memory>

#include "searchrequest/zrsearchresultlistenerbase.h"

class ZrSearchSession;

class ZrSearchResultListener : public ZrSearchResultListenerBase<ZrSearchResultListener, ZrSearchResult>,
                               public std::enable_shared_from_this<ZrSearchResultListener> {
 public:
  // A serial group of its own on the session's callback task manager.
  explicit ZrSearchResultListener(ZrSearchSession* session);
  // Caller tasks go to the group (not owned).
  explicit ZrSearchResultListener(ZrTaskGroup* group);
  ~ZrSearchResultListener() override;

  // One page of results; the handler owns it.
  virtual void handleSearchResult(std::unique_ptr<ZrSearchResult> result) = 0;

 protected:
  void deliver(std::unique_ptr<ZrSearchResult> result) override;
};

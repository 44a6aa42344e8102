#pragma once
// ZrSearchUserResultListener: the consumer of user search results
// (ZrSearchUserResult), as ZrSearchResultListener is of file and folder
// results. A user search request owns its listener through a shared
// reference (zrsearchuserquery.h).
//
// Thread safety: handleSearchResult runs on the listener's group only.

#include <memory>

#include "searchrequest/zrsearchresultlistenerbase.h"

class ZrSearchSession;

class ZrSearchUserResultListener : public ZrSearchResultListenerBase<ZrSearchUserResultListener, ZrSearchUserResult>,
                                   public std::enable_shared_from_this<ZrSearchUserResultListener> {
 public:
  // A serial group of its own on the session's callback task manager.
  explicit ZrSearchUserResultListener(ZrSearchSession* session);
  // Caller tasks go to the group (not owned).
  explicit ZrSearchUserResultListener(ZrTaskGroup* group);
  ~ZrSearchUserResultListener() override;

  virtual void handleSearchResult(std::unique_ptr<ZrSearchUserResult> result) = 0;

 protected:
  void deliver(std::unique_ptr<ZrSearchUserResult> result) override;
};

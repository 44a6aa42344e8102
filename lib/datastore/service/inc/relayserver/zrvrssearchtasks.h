#pragma once
// The search side of a relay channel: the tasks of "SearchQuery" (a file
// and folder search) and "UserSearchQuery" (a user search), and the proxy
// listeners that send each result back to the peer as a "SearchResult" or
// "UserSearchResult" answer with the request's message id.
//
// A task opens a session with the channel's login (ZrVolumeRelayServer::
// openRequestSession: the token the request names is not used), binds it
// to the search data's working bucket when one is given, and issues the
// search through the search request classes, which route it to the volume
// of its target bucket; the volume's search filters every document by the
// session's requester and access. A search that cannot be issued (a
// malformed request, a user search without a super user's login) is
// answered at once with one result with "err" "Server error." and the
// data's id. A result whose channel is gone when it is to be sent is
// dropped.
//
// Log lines go to "datastore.zrvolumerelaytask".
//
// A task waits until its search's result has been handed to its listener.
// Each listener has a serial group of its own for that (on the request
// session's callback pool), not the channel's answer group: a late record
// answer that finds the channel gone drops what waits in the answer group
// (ZrDeleteTaskGroupTask), and a result dropped there would keep the
// waiting task, and its search pool thread, for good.
//
// Thread safety: tasks are built on the channel's input thread and run on
// ZrVolumeServerSearchThreadPool; a listener's results are sent on its own
// group, one at a time.

#include <cstdint>
#include <memory>

#include "login/zrauthtoken.h"
#include "protocol/zrmessagechannelexistsstatusholder.h"
#include "relayserver/zrvolumerelaytask.h"
#include "searchdata/zrsearchquerydata.h"
#include "searchrequest/zrsearchresultlistener.h"
#include "searchrequest/zrsearchuserresultlistener.h"

class ZrRecord;
class ZrSearchSession;
class ZrVolumeRelayServer;

// The bucket a search works in, for the fair scheduler: the data's working
// bucket for the channel's token.
int32_t zrRelaySearchBucket(const ZrSearchQueryData& data, const ZrAuthToken& token);

class ZrVRSFileFolderSearchQueryTask : public ZrVolumeRelayTask {
 public:
  ZrVRSFileFolderSearchQueryTask(ZrVolumeRelayServer& server, const ZrSearchQueryData& data, int32_t msgId);
  ~ZrVRSFileFolderSearchQueryTask() override;

  void execute() override;
  // Issues the search and waits for its result to be sent; false when it
  // could not be issued (the peer was answered, unless the channel is gone).
  static bool executeFileFolderSearchQuery(ZrVolumeRelayServer& server, const ZrSearchQueryData& data, int32_t msgId,
                                           const ZrMessageChannelExistsStatusHolderPtr& holder);

 private:
  ZrVolumeRelayServer& m_server;
  const ZrSearchQueryData m_data;
  const int32_t m_msgId;
};

class ZrVRSUserSearchQueryTask : public ZrVolumeRelayTask {
 public:
  ZrVRSUserSearchQueryTask(ZrVolumeRelayServer& server, const ZrSearchQueryData& data, int32_t msgId);
  ~ZrVRSUserSearchQueryTask() override;

  void execute() override;
  static bool executeUserSearchQuery(ZrVolumeRelayServer& server, const ZrSearchQueryData& data, int32_t msgId,
                                     const ZrMessageChannelExistsStatusHolderPtr& holder);

 private:
  ZrVolumeRelayServer& m_server;
  const ZrSearchQueryData m_data;
  const int32_t m_msgId;
};

class ZrProxyFileFolderSearchResultListener : public ZrSearchResultListener {
 public:
  // Results arrive on a serial group of its own on the session's callback
  // pool (the session is not kept).
  ZrProxyFileFolderSearchResultListener(ZrVolumeRelayServer& server, int32_t msgId, ZrSearchSession* session);
  ~ZrProxyFileFolderSearchResultListener() override;
  void handleSearchResult(std::unique_ptr<ZrSearchResult> result) override;

 private:
  ZrVolumeRelayServer& m_server;
  const int32_t m_msgId;
  const ZrMessageChannelExistsStatusHolderPtr m_holder;
};

class ZrProxyUserSearchResultListener : public ZrSearchUserResultListener {
 public:
  ZrProxyUserSearchResultListener(ZrVolumeRelayServer& server, int32_t msgId, ZrSearchSession* session);
  ~ZrProxyUserSearchResultListener() override;
  void handleSearchResult(std::unique_ptr<ZrSearchUserResult> result) override;

 private:
  ZrVolumeRelayServer& m_server;
  const int32_t m_msgId;
  const ZrMessageChannelExistsStatusHolderPtr m_holder;
};

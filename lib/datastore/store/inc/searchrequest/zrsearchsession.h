#pragma once
// ZrSearchSession: the part of a datastore session that search requests and
// their listeners use: the requester's token and bucket, the task manager on
// which listeners built for the session run their callbacks, and the two
// search operations, each of which routes the request by its target path to
// a volume. The datastore session (session/zrdatastoresession.h), which
// stands above the volumes, implements it; tests implement it with doubles.
//
// Thread safety: the implementation's; the operations may be called from
// any thread.

#include <cstdint>

class ZrAuthToken;
class ZrSearchQuery;
class ZrSearchUserQuery;
class ZrTaskManager;

class ZrSearchSession {
 public:
  ZrSearchSession() = default;
  ZrSearchSession(const ZrSearchSession&) = delete;
  ZrSearchSession& operator=(const ZrSearchSession&) = delete;
  virtual ~ZrSearchSession();

  virtual const ZrAuthToken& getToken() const = 0;
  // The bucket the session works in; -1 when none was set.
  virtual int32_t getBucketId() = 0;
  // The manager that runs the callbacks of this session's listeners (null:
  // the process's default pool).
  virtual ZrTaskManager* getCallbackTaskManager() const = 0;

  // Volume statuses (0: issued; the answer reaches the request's listener).
  [[nodiscard]] virtual int32_t executeFileFolderSearch(ZrSearchQuery& request) = 0;
  [[nodiscard]] virtual int32_t executeUserSearch(ZrSearchUserQuery& request) = 0;
};

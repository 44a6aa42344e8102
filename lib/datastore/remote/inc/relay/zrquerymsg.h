#pragma once
// ZrQueryMsg: the body of "ExecuteQuery", "OpenQuery" and
// "QueryResultCount": the query to run with the token it runs for.
//
// Record, in exchange order: "query" (a ZrQuery, required but may be null;
// a record of another type fails the load with status 1), "authtok"
// (ZrAuthToken, required and not null) and "vid" (unsigned 32-bit, default
// 0; OpenQuery and QueryResultCount send 0).
//
// The message owns its query; a loaded query has no session and is closed.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>
#include <memory>

#include "login/zrauthtoken.h"
#include "object/zrobject.h"

class ZrQuery;

class ZrQueryMsg : public ZrObject {
 public:
  ZrQueryMsg();
  // Takes the query (may be null) and copies the token.
  ZrQueryMsg(std::unique_ptr<ZrQuery> query, const ZrAuthToken& token, uint32_t volumeId);
  ZrQueryMsg(const ZrQueryMsg&) = delete;
  ZrQueryMsg& operator=(const ZrQueryMsg&) = delete;
  ~ZrQueryMsg() override;

  void exchange(ZrRecordExchange& ex) override;

  // The query, or null; the message keeps it.
  ZrQuery* getQuery() const { return m_query.get(); }
  // Hands the query over; the message is left without one.
  std::unique_ptr<ZrQuery> releaseQuery();
  const ZrAuthToken& getAuthToken() const { return m_token; }
  uint32_t getVolumeId() const { return m_volumeId; }

 private:
  std::unique_ptr<ZrQuery> m_query;
  ZrAuthToken m_token;
  uint32_t m_volumeId = 0;
};

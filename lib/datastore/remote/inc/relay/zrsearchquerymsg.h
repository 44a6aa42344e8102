#pragma once
// ZrSearchQueryMsg and ZrUserSearchQueryMsg: the bodies of "SearchQuery" (a
// file and folder search) and "UserSearchQuery" (a user search). They share
// one layout and one exchange (ZrSearchQueryMsgBase, which is not a record
// type of its own) and differ only in their type name, so a handler of one
// never takes the other's body.
//
// Record, in exchange order: "querydata" (the search request's data,
// required: a record, not null), "authtok" (ZrAuthToken, required and not
// null) and "vid" (unsigned 32-bit, default 0).
//
// The search data is held in its record form: the message carries it
// unchanged, and the search side loads it into its own object.
//
// Thread safety: none; a message belongs to one thread at a time.

#include <cstdint>

#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "record/zrrecord.h"

class ZrSearchQueryMsgBase : public ZrObject {
 public:
  ~ZrSearchQueryMsgBase() override;

  void exchange(ZrRecordExchange& ex) override;

  const ZrRecord& getQueryData() const { return m_queryData; }
  const ZrAuthToken& getAuthToken() const { return m_token; }
  uint32_t getVolumeId() const { return m_volumeId; }

 protected:
  ZrSearchQueryMsgBase() = default;
  // Copies the search data and the token.
  ZrSearchQueryMsgBase(const ZrRecord& queryData, const ZrAuthToken& token, uint32_t volumeId)
      : m_queryData(queryData), m_token(token), m_volumeId(volumeId) {}

 private:
  ZrRecord m_queryData;
  ZrAuthToken m_token;
  uint32_t m_volumeId = 0;
};

class ZrSearchQueryMsg final : public ZrSearchQueryMsgBase {
 public:
  ZrSearchQueryMsg() = default;
  ZrSearchQueryMsg(const ZrRecord& queryData, const ZrAuthToken& token, uint32_t volumeId)
      : ZrSearchQueryMsgBase(queryData, token, volumeId) {}
  ~ZrSearchQueryMsg() override;
};

class ZrUserSearchQueryMsg final : public ZrSearchQueryMsgBase {
 public:
  ZrUserSearchQueryMsg() = default;
  ZrUserSearchQueryMsg(const ZrRecord& queryData, const ZrAuthToken& token, uint32_t volumeId)
      : ZrSearchQueryMsgBase(queryData, token, volumeId) {}
  ~ZrUserSearchQueryMsg() override;
};

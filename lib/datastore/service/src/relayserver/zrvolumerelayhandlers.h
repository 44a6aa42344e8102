#pragma once
// The request handlers of ZrVolumeRelayServer (private to its source). Each
// is a ZrRequestHandlerT over the server and the request's record type; on
// the input thread, with the channel's handler lock held, it refuses the
// request of a channel whose peer is not authenticated, takes a guard on
// the channel (dropping the request when the channel is gone), checks the
// request's volume, builds the request's task and schedules it. A body that
// does not parse is answered with status 3 and dropped; unlike the
// template's default, the connection goes on serving.

#include <cstdint>
#include <memory>

#include "protocol/zrmessagehandler.h"
#include "query/zrquery.h"
#include "relay/zrbucketchidmsg.h"
#include "relay/zrcountermsg.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrincrcounterifequalmsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrquerymsg.h"
#include "relay/zrsearchquerymsg.h"
#include "relayserver/zrvolumerelayserver.h"

namespace zr_relay_handlers {

template <class Record>
class RelayHandler : public ZrRequestHandlerT<ZrVolumeRelayServer, Record> {
 public:
  RelayHandler(const wchar_t* type, ZrVolumeRelayServer& server)
      : ZrRequestHandlerT<ZrVolumeRelayServer, Record>(type, &server), m_server(server) {}

  void parseFailed(const ZrMessageHeader& header, ZrConnection* connection, const ZrRecord* body) override {
    zr_handler::logParseFailure(header, body);
    if (!header.isReply()) {
      m_server.sendStatus(header.m_strType, header.m_msgID, zr_handler::kParseFailedStatus,
                          zr_handler::kParseFailedText, connection);
    }
  }

  void handleRecord(const ZrMessageHeader& header, std::unique_ptr<Record> request, ZrConnection* connection) final {
    if (m_server.isRefused()) {
      m_server.sendStatus(header.m_strType, header.m_msgID, ZrVolumeRelayServer::kRefusedStatus,
                          ZrVolumeRelayServer::kRefusedText, connection);
      return;
    }
    onRequest(header, std::move(request), connection);
  }

 protected:
  virtual void onRequest(const ZrMessageHeader& header, std::unique_ptr<Record> request, ZrConnection* connection) = 0;

  ZrVolumeRelayServer& m_server;
};

// "ExecuteQuery", "OpenQuery" and "QueryResultCount", by mode.
class QueryHandler : public RelayHandler<ZrQueryMsg> {
 public:
  QueryHandler(const wchar_t* type, ZrVolumeRelayServer& server, int mode) : RelayHandler(type, server), m_mode(mode) {}

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrQueryMsg> request, ZrConnection* connection) override;
  const int m_mode;
};

class CloseQueryHandler : public RelayHandler<ZrQuery> {
 public:
  explicit CloseQueryHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrQuery> request, ZrConnection* connection) override;
};

class GetObjectHandler : public RelayHandler<ZrPathMsg> {
 public:
  explicit GetObjectHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg> request, ZrConnection* connection) override;
};

class SaveObjectHandler : public RelayHandler<ZrDatastoreMsg> {
 public:
  explicit SaveObjectHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrDatastoreMsg> request,
                 ZrConnection* connection) override;
};

class RemoveObjectHandler : public RelayHandler<ZrPathMsg> {
 public:
  explicit RemoveObjectHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg> request, ZrConnection* connection) override;
};

class IncrCounterHandler : public RelayHandler<ZrCounterMsg> {
 public:
  explicit IncrCounterHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrCounterMsg> request,
                 ZrConnection* connection) override;
};

class IncrCounterIfEqualHandler : public RelayHandler<ZrIncrCounterIfEqualMsg> {
 public:
  explicit IncrCounterIfEqualHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrIncrCounterIfEqualMsg> request,
                 ZrConnection* connection) override;
};

class BucketChidHandler : public RelayHandler<ZrBucketChidMsg> {
 public:
  explicit BucketChidHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrBucketChidMsg> request,
                 ZrConnection* connection) override;
};

// "SearchQuery" and "UserSearchQuery": the search data's record is loaded
// here; one that does not load is answered with a "Server error." result.
class FileFolderSearchQueryHandler : public RelayHandler<ZrSearchQueryMsg> {
 public:
  explicit FileFolderSearchQueryHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrSearchQueryMsg> request,
                 ZrConnection* connection) override;
};

class UserSearchQueryHandler : public RelayHandler<ZrUserSearchQueryMsg> {
 public:
  explicit UserSearchQueryHandler(ZrVolumeRelayServer& server);

 private:
  void onRequest(const ZrMessageHeader& header, std::unique_ptr<ZrUserSearchQueryMsg> request,
                 ZrConnection* connection) override;
};

}  // namespace zr_relay_handlers

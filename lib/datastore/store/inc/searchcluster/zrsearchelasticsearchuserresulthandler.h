#pragma once
// ZrSearchElasticSearchUserResultHandler: turns the search cluster's answer
// to a user search into a ZrSearchUserResult. The frame, the failures and
// "more" are those of the file and folder search (ZrSearchElasticSearch-
// ResultParser). A user hit is not taken from the cluster's stored fields
// (they are only logged at debug2): its id names the user's record, which
// is read from the volume with the requester's token; a hit whose id breaks
// the convention, or whose record cannot be read (not found, no access, a
// failure), is logged and left out.
//
// Static functions; the caller's thread, which the record reads block
// (logger "datastore.search.user.result_handler").

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace picojson {
class value;
}

class ZrAuthToken;
class ZrDsId;
class ZrRecord;
class ZrSearchUserResult;
class ZrVolume;
struct ZrSearchClusterReply;

class ZrSearchElasticSearchUserResultHandler {
 public:
  // Reads one user's record: a volume status (0 on success) and the record.
  using RecordReader = std::function<int32_t(const ZrDsId& dsid, std::unique_ptr<ZrRecord>& out)>;

  // The records through the volume's blocking getRecord with the token.
  static void handle(const ZrSearchClusterReply& reply, ZrVolume& volume, const ZrAuthToken& token,
                     ZrSearchUserResult& result);
  static void handle(const ZrSearchClusterReply& reply, const RecordReader& readRecord, ZrSearchUserResult& result);
  // The hit reader of the user search.
  static void readUserHits(const std::vector<picojson::value>& hits, ZrSearchUserResult& result,
                           const RecordReader& readRecord);
};

#include "searchcluster/zrsearchelasticsearchuserresulthandler.h"

#include <picojson.h>

#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "searchcluster/zrsearchelasticsearchresultparser.h"
#include "searchdata/zrsearchuserresult.h"
#include "volume/zrvolume.h"

namespace {

using Parser = ZrSearchElasticSearchResultParser;

ZrLogger* userResultHandlerLog() {
  static ZrLogger* const s_userHandlerLog = zrGetLogger(L"datastore.search.user.result_handler");
  return s_userHandlerLog;
}

std::wstring userStringField(const picojson::value& fields, const char* name) {
  if (!fields.contains(name) || !fields.get(name).is<std::string>()) return std::wstring();
  return Parser::decoded(fields.get(name).get<std::string>());
}

double userNumberField(const picojson::value& fields, const char* name) {
  if (!fields.contains(name) || !fields.get(name).is<double>()) return 0;
  return fields.get(name).get<double>();
}

}  // namespace

void ZrSearchElasticSearchUserResultHandler::handle(const ZrSearchClusterReply& reply, ZrVolume& volume,
                                                    const ZrAuthToken& token, ZrSearchUserResult& result) {
  handle(
      reply,
      [&volume, &token](const ZrDsId& dsid, std::unique_ptr<ZrRecord>& out) {
        return volume.getRecord(token, dsid, out);
      },
      result);
}

void ZrSearchElasticSearchUserResultHandler::handle(const ZrSearchClusterReply& reply, const RecordReader& readRecord,
                                                    ZrSearchUserResult& result) {
  int32_t total = 0;
  std::wstring err;
  const Parser::ReplyOutcome outcome = Parser::readReply(
      reply, userResultHandlerLog(),
      [&result, &readRecord](const std::vector<picojson::value>& hits) { readUserHits(hits, result, readRecord); },
      total, err);
  if (outcome == Parser::ReplyOutcome::kRead) {
    result.setMore(static_cast<int64_t>(result.getUsers().size()) + reply.pageOffset < total);
    return;
  }
  result.setErr(err);
  if (outcome == Parser::ReplyOutcome::kMalformed) result.setMore(false);
}

void ZrSearchElasticSearchUserResultHandler::readUserHits(const std::vector<picojson::value>& hits,
                                                          ZrSearchUserResult& result, const RecordReader& readRecord) {
  ZrLogger* log = userResultHandlerLog();
  for (const picojson::value& hit : hits) {
    ZrDsId dsid;
    float score = 0;
    if (!Parser::readHitHead(hit, log, dsid, score)) continue;
    if (hit.contains("fields")) {
      const picojson::value& fields = hit.get("fields");
      if (!fields.is<picojson::object>()) {
        throw ZrSearchElasticSearchResultParseException(L"result element 'hits.hits' is not a map. " +
                                                        Parser::serialized(fields));
      }
      ZR_LOG(log, ZR_LOG_DEBUG2,
             L"emails=" << userStringField(fields, "emails") << L" last=" << userStringField(fields, "lnam")
                        << L" first=" << userStringField(fields, "fnam") << L" nickname="
                        << userStringField(fields, "nnam") << L" created="
                        << Parser::toInt64(userNumberField(fields, "cre")) << L" locale="
                        << userStringField(fields, "loc") << L" userId="
                        << Parser::toInt32(userNumberField(fields, "uid")));
    }
    std::unique_ptr<ZrRecord> record;
    const int32_t status = readRecord(dsid, record);
    if (status != ZrVolume::OK || !record) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR, L"failed to read ZrUser " << dsid.getPath() << L" with status " << status);
      continue;
    }
    result.users().emplace_back(score, *record);
  }
}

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
  ZrLogger* log = userResultHandlerLog();
  if (reply.status != 0) {
    result.setErr(Parser::searchRequestErrorText(reply.body, reply.status));
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"result code:" << reply.status << L" " << result.getErr() << L" id:" << reply.requestId << L" this:"
                               << static_cast<const void*>(&reply));
    return;
  }
  std::wstring err;
  try {
    const int32_t total = Parser::parse(
        reply.body,
        [&result, &readRecord](const std::vector<picojson::value>& hits) { readUserHits(hits, result, readRecord); },
        err);
    result.setMore(static_cast<int64_t>(result.getUsers().size()) + reply.pageOffset < total);
  } catch (const ZrSearchElasticSearchResultParseException& e) {
    result.setErr(e.message());
    result.setMore(false);
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Search error: " << e.message());
  }
}

void ZrSearchElasticSearchUserResultHandler::readUserHits(const std::vector<picojson::value>& hits,
                                                          ZrSearchUserResult& result, const RecordReader& readRecord) {
  ZrLogger* log = userResultHandlerLog();
  for (const picojson::value& hit : hits) {
    if (!hit.is<picojson::object>()) {
      throw ZrSearchElasticSearchResultParseException(L"result element 'hits.hits' holds a hit that is not a map. " +
                                                      Parser::serialized(hit));
    }
    const std::string id =
        hit.contains("_id") && hit.get("_id").is<std::string>() ? hit.get("_id").get<std::string>() : std::string();
    const ZrDsId dsid = Parser::docIdToDsId(id);
    if (dsid.getPath().empty()) {
      ZR_LOG_LOC(log, ZR_LOG_ERROR,
                 L"Search response docId does not conform with our convention '" << Parser::decoded(id));
      continue;
    }
    const float score =
        hit.contains("_score") && hit.get("_score").is<double>() ? Parser::toFloat(hit.get("_score").get<double>()) : 0;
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

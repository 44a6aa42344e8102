#include "searchcluster/zrsearchelasticsearchresultparser.h"

#include <picojson.h>

#include <cmath>
#include <exception>
#include <limits>

#include "log/zrlog.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "text/zrunicode.h"

namespace {

constexpr char kHitsKey[] = "hits";
constexpr char kErrorKey[] = "error";
constexpr char kTotalKey[] = "total";

ZrLogger* esResultParserLog() {
  static ZrLogger* const s_parserLog = zrGetLogger(L"datastore.search.es_result_parser");
  return s_parserLog;
}

// The text of a member that should be a string: the string, else its JSON.
std::wstring memberText(const picojson::value& value) {
  if (value.is<std::string>()) return ZrSearchElasticSearchResultParser::decoded(value.get<std::string>());
  return ZrSearchElasticSearchResultParser::serialized(value);
}

template <class T>
T truncateInto(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The largest double below the type's maximum plus one.
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

[[noreturn]] void failParse(std::wstring& err, const std::wstring& text) {
  err = text;
  ZR_LOG_LOC(esResultParserLog(), ZR_LOG_ERROR, L"Search error: " << err);
  throw ZrSearchElasticSearchResultParseException(err);
}

}  // namespace

std::wstring ZrSearchElasticSearchResultParser::decoded(const std::string& utf8) { return zr::fromStandardUtf8(utf8); }

std::wstring ZrSearchElasticSearchResultParser::serialized(const picojson::value& value) {
  return decoded(value.serialize());
}

int64_t ZrSearchElasticSearchResultParser::toInt64(double value) {
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int32_t ZrSearchElasticSearchResultParser::toInt32(double value) { return truncateInto<int32_t>(value); }

float ZrSearchElasticSearchResultParser::toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(value)) return 0;
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

std::string ZrSearchElasticSearchResultParser::parseSearchJson(const std::string& body, picojson::value& out) {
  std::string error;
  std::string::const_iterator end;
  try {
    end = picojson::parse(out, body.begin(), body.end(), &error);
  } catch (const std::exception&) {
    // picojson refuses numbers beyond the double range by throwing.
    out = picojson::value();
    return "number out of range";
  }
  if (!error.empty()) return error;
  if (end != body.end()) return "extra chars found:" + std::string(end, body.end());
  return std::string();
}

std::wstring ZrSearchElasticSearchResultParser::searchRequestErrorText(const std::string& body, int32_t status) {
  std::wstring text = L"HTTP error code:" + std::to_wstring(status);
  if (body.empty()) return text;
  picojson::value value;
  if (parseSearchJson(body, value).empty() && value.is<picojson::object>() && value.contains(kErrorKey)) {
    return text + L" Error in response: " + memberText(value.get(kErrorKey));
  }
  return text + L" body:[" + decoded(body) + L"]";
}

ZrDsId ZrSearchElasticSearchResultParser::docIdToDsId(const std::string& id) {
  const std::wstring text = decoded(id);
  const size_t dash = text.find(L'-');
  if (dash == std::wstring::npos || dash == 0) return ZrDsId();
  const std::wstring bucket = text.substr(0, dash);
  if (bucket.find_first_not_of(L"0123456789") != std::wstring::npos) return ZrDsId();
  const std::wstring path = L"/zr/" + bucket + L"/" + text.substr(dash + 1);
  const ZrDsId dsid(path);
  // Nothing normalised away (no "..", no empty parts) and a DsId of that bucket.
  if (dsid.getPath() != path || !dsid.isValid() || dsid.isWorkingDsId()) return ZrDsId();
  return dsid;
}

int32_t ZrSearchElasticSearchResultParser::parse(const std::string& body, const HitReader& readHits,
                                                 std::wstring& err) {
  ZrLogger* log = esResultParserLog();
  if (body.empty()) {
    err = L"empty search result";
    ZR_LOG(log, ZR_LOG_DEBUG1, err);
    throw ZrSearchElasticSearchResultParseException(err);
  }
  picojson::value value;
  const std::string error = parseSearchJson(body, value);
  if (!error.empty()) {
    err = decoded(error + " [" + body + "]");
    ZR_LOG_LOC(log, ZR_LOG_ERROR, err);
    throw ZrSearchElasticSearchResultParseException(err);
  }
  if (value.is<picojson::object>() && value.contains(kErrorKey)) failParse(err, memberText(value.get(kErrorKey)));
  if (!value.is<picojson::object>() || !value.contains(kHitsKey)) failParse(err, decoded(body));

  const picojson::value& hits = value.get(kHitsKey);
  if (!hits.is<picojson::object>() || !hits.contains(kHitsKey)) {
    failParse(err, L"result element has not 'hits' section. " + serialized(hits));
  }
  const picojson::value& list = hits.get(kHitsKey);
  if (!list.is<picojson::array>()) failParse(err, L"result element 'hits' is not an array. " + serialized(list));
  try {
    readHits(list.get<picojson::array>());
  } catch (const ZrSearchElasticSearchResultParseException& e) {
    failParse(err, e.message());
  }
  if (!hits.contains(kTotalKey)) return 0;
  const picojson::value& total = hits.get(kTotalKey);
  if (!total.is<double>()) failParse(err, L"result element 'hits.total' is not a number. " + serialized(total));
  return toInt32(total.get<double>());
}

ZrSearchElasticSearchResultParser::ReplyOutcome ZrSearchElasticSearchResultParser::readReply(
    const ZrSearchClusterReply& reply, ZrLogger* log, const HitReader& readHits, int32_t& total, std::wstring& err) {
  if (reply.status != 0) {
    err = searchRequestErrorText(reply.body, reply.status);
    ZR_LOG_LOC(log, ZR_LOG_ERROR,
               L"result code:" << reply.status << L" " << err << L" id:" << reply.requestId << L" this:"
                               << static_cast<const void*>(&reply));
    return ReplyOutcome::kErrorStatus;
  }
  std::wstring parseErr;
  try {
    total = parse(reply.body, readHits, parseErr);
  } catch (const ZrSearchElasticSearchResultParseException& e) {
    err = e.message();
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Search error: " << e.message());
    return ReplyOutcome::kMalformed;
  }
  return ReplyOutcome::kRead;
}

bool ZrSearchElasticSearchResultParser::readHitHead(const picojson::value& hit, ZrLogger* log, ZrDsId& dsid,
                                                    float& score) {
  if (!hit.is<picojson::object>()) {
    throw ZrSearchElasticSearchResultParseException(L"result element 'hits.hits' holds a hit that is not a map. " +
                                                    serialized(hit));
  }
  const std::string id =
      hit.contains("_id") && hit.get("_id").is<std::string>() ? hit.get("_id").get<std::string>() : std::string();
  dsid = docIdToDsId(id);
  if (dsid.getPath().empty()) {
    ZR_LOG_LOC(log, ZR_LOG_ERROR, L"Search response docId does not conform with our convention '" << decoded(id));
    return false;
  }
  score = hit.contains("_score") && hit.get("_score").is<double>() ? toFloat(hit.get("_score").get<double>()) : 0;
  return true;
}

#pragma once
// ZrSearchElasticSearchResultParser: the frame of the search cluster's
// answers, shared by the file and folder search and the user search: the
// body is parsed with picojson (never by hand), the cluster's "error" member
// and the shape of the "hits" section are checked, the hit reader of the
// search kind reads "hits.hits", and "hits.total" is returned. Every failure
// leaves its text in err and throws ZrSearchElasticSearchResultParseException
// with it; the texts are "empty search result", the parser's error + " [" +
// body + "]", the cluster's error text, the whole body (no "hits"), and the
// texts beginning "result element".
//
// The answer is input from outside: a body of any shape or size is read
// without reading past a value (every member is checked for its JSON type
// before it is read; nesting deeper than picojson's limit, numbers beyond
// the double range and text that is not UTF-8 are refused or replaced), and
// numbers are truncated into the range of their target.
//
// The handlers of both kinds read a reply through readReply and each hit's
// id and score through readHitHead, logging on their own loggers.
//
// Static functions; any thread (logger "datastore.search.es_result_parser").

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"

class ZrLogger;
struct ZrSearchClusterReply;
namespace picojson {
class value;
}

class ZrSearchElasticSearchResultParseException {
 public:
  explicit ZrSearchElasticSearchResultParseException(std::wstring message) : m_message(std::move(message)) {}
  const std::wstring& message() const { return m_message; }

 private:
  std::wstring m_message;
};

class ZrSearchElasticSearchResultParser {
 public:
  // Reads the hits array; throws ZrSearchElasticSearchResultParseException
  // (the frame stores its text in err) for a hit it cannot read.
  using HitReader = std::function<void(const std::vector<picojson::value>& hits)>;

  // The total of matching documents ("hits.total", 0 when absent).
  static int32_t parse(const std::string& body, const HitReader& readHits, std::wstring& err);

  // What a reply came to.
  enum class ReplyOutcome {
    kRead,         // the hits went to the reader; total is "hits.total"
    kErrorStatus,  // the request failed: err is searchRequestErrorText
    kMalformed,    // the body could not be read (parse's failures): err says why
  };
  // The frame of a reply for a handler of either kind; an error status and a
  // body that cannot be read are logged on log.
  static ReplyOutcome readReply(const ZrSearchClusterReply& reply, ZrLogger* log, const HitReader& readHits,
                                int32_t& total, std::wstring& err);
  // The hit's "_id" as a DsId and its "_score" (0 without a number). False,
  // logged on log, for an id that breaks the convention: the hit is skipped.
  // Throws ZrSearchElasticSearchResultParseException for a hit that is not an
  // object.
  static bool readHitHead(const picojson::value& hit, ZrLogger* log, ZrDsId& dsid, float& score);

  // picojson's parse of the whole body: empty on success, else picojson's
  // error text or "extra chars found:" + what follows the value.
  static std::string parseSearchJson(const std::string& body, picojson::value& out);
  // "HTTP error code:<status>", then " Error in response: <error>" for a JSON
  // body with an "error" member, else " body:[<body>]" for a non-empty body.
  static std::wstring searchRequestErrorText(const std::string& body, int32_t status);
  // A cluster document id "<bucket>-<unique part>" as the DsId
  // /zr/<bucket>/<unique part>; empty for an id without "-", and for one
  // whose parts do not make exactly that valid DsId (a bucket that is not a
  // decimal number, a unique part that is not one).
  static ZrDsId docIdToDsId(const std::string& id);

  // What the readers share: the compact JSON text of a value (wide), a
  // member's text (UTF-8 decoded, never cut short), numbers truncated toward
  // zero into the range of their target.
  static std::wstring serialized(const picojson::value& value);
  static std::wstring decoded(const std::string& utf8);
  static int64_t toInt64(double value);
  static int32_t toInt32(double value);
  static float toFloat(double value);
};

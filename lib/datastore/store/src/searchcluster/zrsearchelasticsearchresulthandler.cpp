#include "searchcluster/zrsearchelasticsearchresulthandler.h"

#include <picojson.h>

#include <cstdio>
#include <string>

#include "log/zrlog.h"
#include "record/zrobjecttype.h"
#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "search/zrsearchresult.h"
#include "searchcluster/zrsearchclusterreply.h"
#include "searchcluster/zrsearchelasticsearchresultparser.h"

namespace {

using Parser = ZrSearchElasticSearchResultParser;

constexpr char kPropsPrefix[] = "props.";
constexpr size_t kPropsPrefixLength = sizeof(kPropsPrefix) - 1;
constexpr int32_t kWidePropertyBits = 64;
constexpr size_t kFixedTextCapacity = 400;

ZrLogger* fileResultHandlerLog() {
  static ZrLogger* const s_handlerLog = zrGetLogger(L"datastore.search.result_handler");
  return s_handlerLog;
}

[[noreturn]] void failHit(const std::wstring& text) { throw ZrSearchElasticSearchResultParseException(text); }

// The member when it exists with the JSON type T; null otherwise.
template <class T>
const picojson::value* typedMember(const picojson::value& object, const char* name) {
  if (!object.contains(name)) return nullptr;
  const picojson::value& member = object.get(name);
  return member.is<T>() ? &member : nullptr;
}

std::wstring stringMember(const picojson::value& object, const char* name) {
  const picojson::value* member = typedMember<std::string>(object, name);
  return member ? Parser::decoded(member->get<std::string>()) : std::wstring();
}

// A number written with "%f" (the largest double takes 316 characters).
std::wstring fixedText(double value) {
  char text[kFixedTextCapacity];
  std::snprintf(text, sizeof(text), "%f", value);
  return Parser::decoded(text);
}

// A property value of a text field: a string's characters, else the value's kind.
std::wstring propertyText(const picojson::value& value) {
  if (value.is<std::string>()) return Parser::decoded(value.get<std::string>());
  if (value.is<bool>()) return value.get<bool>() ? L"true" : L"false";
  if (value.is<double>()) return fixedText(value.get<double>());
  if (value.is<picojson::array>()) return L"array";
  if (value.is<picojson::object>()) return L"object";
  return L"null";
}

// Every "props." field of the file index that the hit's "props" holds.
void readProperties(const picojson::value& props, ZrSearchResult::Document::Properties& out) {
  size_t count = 0;
  const ZrSearchField* fields = zrSearchFields(count);
  for (size_t i = 0; i < count; ++i) {
    const ZrSearchField& field = fields[i];
    const std::string name = zr::toNarrow(field.getName());
    if (field.getIndexType() != ZrSearchField::kFileIndex || name.compare(0, kPropsPrefixLength, kPropsPrefix) != 0) {
      continue;
    }
    const char* member = name.c_str() + kPropsPrefixLength;
    if (!props.contains(member)) continue;
    const picojson::value& value = props.get(member);
    if (field.isTextField()) {
      out[field.getName()] = propertyText(value);
    } else if (field.getType() == ZrSearchField::kDate ||
               (field.getType() == ZrSearchField::kInteger && field.getIntegerBits() == kWidePropertyBits)) {
      if (value.is<double>()) out[field.getName()] = std::to_wstring(Parser::toInt64(value.get<double>()));
    } else if (field.getType() == ZrSearchField::kInteger) {
      if (value.is<double>()) out[field.getName()] = std::to_wstring(Parser::toInt32(value.get<double>()));
    } else {
      ZR_LOG_LOC(fileResultHandlerLog(), ZR_LOG_ERROR,
                 L"Property field is neither text nor numeric '" << field.getName());
    }
  }
}

void readHighlights(const picojson::value& highlight, ZrSearchResult::Document::Highlights& out) {
  if (!highlight.is<picojson::object>()) {
    failHit(L"result element 'highlight' is not a map. " + Parser::serialized(highlight));
  }
  // picojson's object is a std::map: members come in ascending name order.
  for (const auto& [name, fragments] : highlight.get<picojson::object>()) {
    if (!fragments.is<picojson::array>()) {
      failHit(L"result element 'highlight." + Parser::decoded(name) + L"' is not an array. " +
              Parser::serialized(highlight));
    }
    for (const picojson::value& fragment : fragments.get<picojson::array>()) {
      if (fragment.is<std::string>())
        out[Parser::decoded(name)].push_back(Parser::decoded(fragment.get<std::string>()));
    }
  }
}

}  // namespace

void ZrSearchElasticSearchResultHandler::handle(const ZrSearchClusterReply& reply, ZrSearchResult& result) {
  int32_t total = 0;
  std::wstring err;
  const Parser::ReplyOutcome outcome = Parser::readReply(
      reply, fileResultHandlerLog(),
      [&result](const std::vector<picojson::value>& hits) { readFileFolderHits(hits, result); }, total, err);
  if (outcome == Parser::ReplyOutcome::kRead) {
    result.setMore(static_cast<int64_t>(result.getDocs().size()) + reply.pageOffset < total);
    return;
  }
  result.setErr(err);
  if (outcome == Parser::ReplyOutcome::kMalformed) result.setMore(false);
}

void ZrSearchElasticSearchResultHandler::readFileFolderHits(const std::vector<picojson::value>& hits,
                                                            ZrSearchResult& result) {
  ZrLogger* log = fileResultHandlerLog();
  for (const picojson::value& hit : hits) {
    ZrDsId dsid;
    float score = 0;
    if (!Parser::readHitHead(hit, log, dsid, score)) continue;
    std::wstring file, snip, parent;
    ZrObjectType otype;
    int64_t size = 0;
    int64_t mtime = 0;
    ZrSearchResult::Document::Properties props;
    ZrSearchResult::Document::Highlights hilite;
    if (hit.contains("fields")) {
      const picojson::value& fields = hit.get("fields");
      if (!fields.is<picojson::object>())
        failHit(L"result element 'hits.hits' is not a map. " + Parser::serialized(fields));
      file = stringMember(fields, "file");
      otype = ZrObjectType(stringMember(fields, "objtyp"));
      if (const picojson::value* v = typedMember<double>(fields, "size")) size = Parser::toInt64(v->get<double>());
      if (const picojson::value* v = typedMember<double>(fields, "tmod")) mtime = Parser::toInt64(v->get<double>());
      parent = stringMember(fields, "parent");
      snip = stringMember(fields, "snip");
      if (const picojson::value* v = typedMember<picojson::object>(fields, "props")) readProperties(*v, props);
    }
    if (hit.contains("highlight")) readHighlights(hit.get("highlight"), hilite);
    result.docs().emplace_back(score, dsid, file, size, mtime, ZrDsId(parent), otype, snip, hilite, props);
  }
}

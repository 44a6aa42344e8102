/*
 * Writes an ids clause that selects documents by identifier. The clause names a single type, the
 * bucket number of the first identifier, so the identifiers of one query are expected to share a
 * bucket. The values are the last path parts of the identifiers.
 */
#include "searchclause/zrsearchdsidquery.h"

#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"

ZrSearchDsIdQuery::~ZrSearchDsIdQuery() = default;

void ZrSearchDsIdQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeStringField(ex, "idxcat", m_idxcat);
  exchangeSearchDsIdListField(ex, "dsids", m_dsids);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchDsIdQuery::clone() const {
  return std::make_unique<ZrSearchDsIdQuery>(*this);
}

void ZrSearchDsIdQuery::writeQuery(std::string& out) const {
  const uint32_t bucket = static_cast<uint32_t>(ZrDsId::getValidBucketId(m_dsids.front().getPath()));
  out += "\"ids\":{\"type\":\"";
  ZrSearchJson::appendInteger(out, bucket);
  out += "\",\"values\":[";
  for (size_t i = 0; i < m_dsids.size(); ++i) {
    if (i != 0) out += ',';
    const std::wstring& text = m_dsids[i].getPath();
    const size_t slash = text.rfind(L'/');
    if (slash == std::wstring::npos) {
      // An identifier without a slash is logged but still written whole, so the clause keeps one
      // value per identifier.
      ZR_LOG_LOC(zrSearchQuerySpecLogger(), ZR_LOG_ERROR, L"Given DSID is ill-formed: " << ZrDsId::visibleForm(text));
      ZrSearchJson::appendString(out, text);
    } else {
      // For a path ending in /12/abc this writes "abc".
      ZrSearchJson::appendString(out, std::wstring_view(text).substr(slash + 1));
    }
  }
  out += "]}";
}

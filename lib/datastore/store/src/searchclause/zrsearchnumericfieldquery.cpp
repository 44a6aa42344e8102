#include "searchclause/zrsearchnumericfieldquery.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchjson.h"
#include "search/zrsearchqueryexception.h"
#include "search/zrsearchscore.h"
#include "searchclause/zrsearchconstantscorequery.h"
#include "searchclause/zrsearchnumericquery.h"
#include "searchclause/zrsearchnumericrangequery.h"
#include "searchclause/zrsearchqueryfilterizer.h"
#include "searchclause/zrsearchquerylistfilter.h"

namespace {

// One operand: constant score around it, or its filterizer clause.
void writeOneRangeOperand(std::string& out, bool query, const std::string& score, const ZrSearchQuerySpec& operand) {
  if (query) {
    ZrSearchConstantScoreQuery(scoreTextToFloat(score), operand).appendQueryString(out);
  } else {
    ZrSearchQueryFilterizer::appendFilterized(out, operand);
  }
}

// Several operands: an or-filter of their filterizers.
void writeRangeOperands(std::string& out, bool query, const std::string& score, const ZrSearchQueryOrFilter& any) {
  if (query) {
    ZrSearchConstantScoreQuery(scoreTextToFloat(score), any).appendQueryString(out);
  } else {
    any.appendFilterString(out);
  }
}

std::wstring rangeErrorPrefix(const wchar_t* className, bool query) {
  return std::wstring(className) +
         (query ? L": error while constructing query string: " : L": error while constructing filter string: ");
}

}  // namespace

ZrSearchNumericFieldQuery::ZrSearchNumericFieldQuery(const ZrSearchField& field, std::vector<ZrSearchInt64Range> ranges,
                                                     float score)
    : m_field(field), m_ranges(std::move(ranges)), m_score(floatToScoreText(score)) {}

ZrSearchNumericFieldQuery::~ZrSearchNumericFieldQuery() = default;

void ZrSearchNumericFieldQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeSearchNestedField(ex, "field", m_field);
  exchangeObjectVectorField(ex, "ranges", m_ranges);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchNumericFieldQuery::clone() const {
  return std::make_unique<ZrSearchNumericFieldQuery>(*this);
}

std::wstring ZrSearchNumericFieldQuery::getIndexTypeName() const {
  return isValid() ? m_field.getIndexType() : std::wstring();
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchNumericFieldQuery::rangeOperand(const ZrSearchField& field,
                                                                           const ZrSearchInt64Range& range) {
  const int32_t op1 = range.getOp1();
  const int32_t op2 = range.getOp2();
  const bool closed = (op1 == ZrSearchJson::kGreaterThanOrEqual && op2 == ZrSearchJson::kLessThanOrEqual) ||
                      (op1 == ZrSearchJson::kLessThanOrEqual && op2 == ZrSearchJson::kGreaterThanOrEqual);
  if (closed && range.getV1() == range.getV2()) return std::make_unique<ZrSearchNumericQuery>(field, range.getV1());
  return std::make_unique<ZrSearchNumericRangeQuery>(field, range);
}

void ZrSearchNumericFieldQuery::writeQuery(std::string& out) const { write(out, true); }

void ZrSearchNumericFieldQuery::writeFilter(std::string& out) const { write(out, false); }

void ZrSearchNumericFieldQuery::write(std::string& out, bool query) const {
  try {
    if (m_ranges.size() == 1) {
      writeOneRangeOperand(out, query, m_score, *rangeOperand(m_field, m_ranges.front()));
      return;
    }
    ZrSearchQueryOrFilter any;
    for (const ZrSearchInt64Range& range : m_ranges)
      any.addSpec(ZrSearchQueryFilterizer(*rangeOperand(m_field, range)));
    writeRangeOperands(out, query, m_score, any);
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(rangeErrorPrefix(L"ZrSearchNumericFieldQuery", query) + e.message());
  }
}

ZrSearchDateFieldQuery::ZrSearchDateFieldQuery(std::vector<ZrSearchField> fields,
                                               std::vector<ZrSearchInt64Range> ranges, float score)
    : m_fields(std::move(fields)), m_ranges(std::move(ranges)), m_score(floatToScoreText(score)) {}

ZrSearchDateFieldQuery::~ZrSearchDateFieldQuery() = default;

void ZrSearchDateFieldQuery::exchange(ZrRecordExchange& ex) {
  ZrSearchQuerySpec::exchange(ex);
  exchangeObjectVectorField(ex, "fields", m_fields);
  exchangeObjectVectorField(ex, "ranges", m_ranges);
  exchangeSearchUtf8Field(ex, "score", m_score);
}

std::unique_ptr<ZrSearchQuerySpec> ZrSearchDateFieldQuery::clone() const {
  return std::make_unique<ZrSearchDateFieldQuery>(*this);
}

std::wstring ZrSearchDateFieldQuery::getIndexTypeName() const {
  return isValid() ? m_fields.front().getIndexType() : std::wstring();
}

void ZrSearchDateFieldQuery::writeQuery(std::string& out) const { write(out, true); }

void ZrSearchDateFieldQuery::writeFilter(std::string& out) const { write(out, false); }

void ZrSearchDateFieldQuery::write(std::string& out, bool query) const {
  try {
    if (m_fields.size() == 1 && m_ranges.size() == 1) {
      writeOneRangeOperand(out, query, m_score,
                           *ZrSearchNumericFieldQuery::rangeOperand(m_fields.front(), m_ranges.front()));
      return;
    }
    ZrSearchQueryOrFilter any;
    for (const ZrSearchField& field : m_fields) {
      for (const ZrSearchInt64Range& range : m_ranges) {
        any.addSpec(ZrSearchQueryFilterizer(ZrSearchNumericRangeQuery(field, range)));
      }
    }
    writeRangeOperands(out, query, m_score, any);
  } catch (const ZrException& e) {
    throw ZrSearchQueryException(rangeErrorPrefix(L"ZrSearchDateFieldQuery", query) + e.message());
  }
}

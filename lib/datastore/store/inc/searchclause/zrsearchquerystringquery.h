#pragma once
// ZrSearchQueryStringQuery: a query in the cluster's query-string syntax over
// fields of one index, each with a boost. Record: "fields" (a map from field
// name to boost text), "query" (text), "def_op" (0 AND, 1 OR), "slop",
// "lang" (32-bit), "lang_sens", "alw" (leading wildcards allowed; bool) and
// "idxcat" (text), all required. Valid when there is a field and a query
// text, def_op is 0 or 1 and the language is 1 to 27; the index type is
// idxcat; no filter form.
// Clause: "query_string":{"fields":["a","b^2.5"],"query":"<text>",
// "default_operator":"AND|OR","allow_leading_wildcard":false[,"phrase_slop":n]
// <analyzer>}: fields in name order, a boost other than "1" after "^"; the
// analyzer clause only for language-sensitive fields.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <map>
#include <string>

#include "searchclause/zrsearchqueryspecbase.h"
#include "text/zrunicode.h"

class ZrSearchField;

class ZrSearchQueryStringQuery : public ZrSearchQuerySpec {
 public:
  using Fields = std::map<std::wstring, std::string, zr::Utf16Less>;
  static constexpr int32_t kAnd = 0;
  static constexpr int32_t kOr = 1;

  ZrSearchQueryStringQuery() = default;
  // OR, slop 0, language 27; addField(field, boost); then the text checks:
  // not empty, not only spaces, no tab, CR or LF; no wildcard at the head of
  // a word unless allowLeadingWildcard; no doubly escaped and no unclosed
  // double quote.
  ZrSearchQueryStringQuery(const ZrSearchField& field, const std::wstring& query, float boost,
                           bool allowLeadingWildcard = false);
  ZrSearchQueryStringQuery(const ZrSearchQueryStringQuery&) = default;
  ~ZrSearchQueryStringQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_idxcat; }
  bool isValid() const override;
  bool isFilterable() const override { return false; }

  // A text field of the index and language sensitivity of the fields held;
  // an entry of the same name takes the new boost.
  void addField(const ZrSearchField& field, float boost);
  // Accepted unchanged when equal to the current code; otherwise 1 to 27,
  // and only for language-sensitive fields.
  void setLanguage(int32_t language);
  void setDefaultOperator(int32_t op) { m_defOp = op; }
  void setSlop(int32_t slop) { m_slop = slop; }

  const Fields& getFields() const { return m_fields; }
  const std::wstring& getQuery() const { return m_query; }
  int32_t getLanguage() const { return m_lang; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  Fields m_fields;
  std::wstring m_query;
  int32_t m_defOp = 2;
  int32_t m_slop = 0;
  int32_t m_lang = 0;
  bool m_langSens = false;
  bool m_alw = false;
  std::wstring m_idxcat;
};

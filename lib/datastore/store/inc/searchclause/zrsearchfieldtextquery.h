#pragma once
// ZrSearchFieldTextQuery: the shape the term, prefix and wildcard queries
// share (not a record type of its own): a search field ("field", a nested
// record) and one text under the query's own key, both required. The index
// type is the field's; valid when the field's name and the text are not
// empty. Clause: "<kind>":{"<field>":"<text>"}.
//
// Thread safety: none; one thread at a time.

#include <string>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchFieldTextQuery : public ZrSearchQuerySpec {
 public:
  ~ZrSearchFieldTextQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override { return !m_field.getName().empty() && !m_text.empty(); }

  const ZrSearchField& getField() const { return m_field; }
  const std::wstring& getText() const { return m_text; }

 protected:
  ZrSearchFieldTextQuery(const char* key, const char* kind) : m_key(key), m_kind(kind) {}
  // Refuses (raises, logged) a field that is not a text field with
  // "<class>:<field> is not applicable for <class>" and, when checkText, a
  // text that is empty or holds a tab, carriage return or line feed with
  // "<class>: <badTextMessage>".
  ZrSearchFieldTextQuery(const char* key, const char* kind, const wchar_t* className, const ZrSearchField& field,
                         const std::wstring& text, bool checkText, const wchar_t* badTextMessage);
  ZrSearchFieldTextQuery(const ZrSearchFieldTextQuery&) = default;

  void writeQuery(std::string& out) const override;

 private:
  const char* m_key;
  const char* m_kind;
  ZrSearchField m_field;
  std::wstring m_text;
};

// "term":{"<field>":"<term>"}; filterable.
class ZrSearchTermQuery : public ZrSearchFieldTextQuery {
 public:
  ZrSearchTermQuery() : ZrSearchFieldTextQuery("term", "term") {}
  // The field must be a text field; the term not empty and free of tab, CR and LF.
  ZrSearchTermQuery(const ZrSearchField& field, const std::wstring& term);
  ZrSearchTermQuery(const ZrSearchTermQuery&) = default;
  ~ZrSearchTermQuery() override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  bool isFilterable() const override { return true; }
};

// "prefix":{"<field>":"<prefix>"}; filterable.
class ZrSearchPrefixQuery : public ZrSearchFieldTextQuery {
 public:
  ZrSearchPrefixQuery() : ZrSearchFieldTextQuery("prefix", "prefix") {}
  // On the field "ext"; the prefix not empty and free of tab, CR and LF.
  explicit ZrSearchPrefixQuery(const std::wstring& prefix);
  ZrSearchPrefixQuery(const ZrSearchPrefixQuery&) = default;
  ~ZrSearchPrefixQuery() override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  bool isFilterable() const override { return true; }
};

// "wildcard":{"<field>":"<pattern>"} ("*" any characters, "?" one); no filter form.
class ZrSearchWildcardQuery : public ZrSearchFieldTextQuery {
 public:
  ZrSearchWildcardQuery() : ZrSearchFieldTextQuery("wc", "wildcard") {}
  ZrSearchWildcardQuery(const ZrSearchField& field, const std::wstring& pattern);
  ZrSearchWildcardQuery(const ZrSearchWildcardQuery&) = default;
  ~ZrSearchWildcardQuery() override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  bool isFilterable() const override { return false; }
};

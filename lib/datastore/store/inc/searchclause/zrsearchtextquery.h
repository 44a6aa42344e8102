#pragma once
// ZrSearchTextQuery: analysed text on one field, all words (op 0) or any
// word (op 1). Record: "field" (nested), "words" (text), "op" and "lang"
// (32-bit), all required. A new object has op 2 and language 27, so it is
// not valid until set or loaded. Valid when the field's name and the words
// are not empty, op is 0 or 1 and the language is 1 to 27; the index type is
// the field's; no filter form.
// Clause: "text":{"<field>":{"query":"<words>","operator":"and|or"<analyzer>}},
// the analyzer clause written for a language-sensitive field (type 2), or
// for any field when the language is not 27.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchTextQuery : public ZrSearchQuerySpec {
 public:
  static constexpr int32_t kAllWords = 0;
  static constexpr int32_t kAnyWord = 1;

  ZrSearchTextQuery() = default;
  // Language 27. The field must be a text field; the words not empty, not
  // only spaces, and free of tab, carriage return and line feed.
  ZrSearchTextQuery(const ZrSearchField& field, const std::wstring& words, int32_t op);
  ZrSearchTextQuery(const ZrSearchTextQuery&) = default;
  ~ZrSearchTextQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override;
  bool isFilterable() const override { return false; }

  void setLanguage(int32_t language) { m_lang = language; }

 protected:
  void writeQuery(std::string& out) const override;

 private:
  ZrSearchField m_field;
  std::wstring m_words;
  int32_t m_op = 2;
  int32_t m_lang = 27;
};

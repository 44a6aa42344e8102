#pragma once
// ZrSearchPhraseQuery: the words as a phrase on one field, or as a phrase
// whose last word is a prefix (prefix true). Record: "field" (nested),
// "words" (text), "prefix" (bool), "slop" and "lang" (32-bit), all required.
// Valid when the field's name and the words are not empty and the language
// is 1 to 27 (a new object has language 0); the index type is the field's;
// no filter form.
// Clause: "text":{"<field>":{"query":"<words>","type":"phrase|phrase_prefix",
// "slop":<n><analyzer>}}, the analyzer as for the text query.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchPhraseQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchPhraseQuery() = default;
  // A phrase prefix on the field "ext", slop 0, language 27; the words must
  // not be empty or only spaces and hold no tab, carriage return or line feed.
  explicit ZrSearchPhraseQuery(const std::wstring& words);
  // The same checks on any text field.
  ZrSearchPhraseQuery(const ZrSearchField& field, const std::wstring& words, bool prefix, int32_t slop);
  ZrSearchPhraseQuery(const ZrSearchPhraseQuery&) = default;
  ~ZrSearchPhraseQuery() override;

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
  bool m_prefix = false;
  int32_t m_slop = 0;
  int32_t m_lang = 0;
};

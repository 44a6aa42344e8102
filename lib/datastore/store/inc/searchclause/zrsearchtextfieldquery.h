#pragma once
// ZrSearchTextFieldQuery: free text over several fields of the file index,
// as typed in a search box ("report +draft -old a*b"). Record: "fields"
// (list of search fields), "words" (list of texts), "lang" (32-bit) and
// "score" (score text), all required. Valid with a field, a word and a
// language from 1 to 27; the index type is then the first field's; no
// filter form.
//
// Query clause: a bool query whose should operands are, in this order and
// when present: a file name query over the pieces of the words (only when
// "file" is among the fields: each word split at spaces, words beginning
// with "-" left out, one leading "+" removed, cut at "*" and "?", a last
// piece shorter than two characters dropped); a query-string query of the
// words over the language-sensitive fields, in the language; and one over
// the other fields but "file". The words reach the query string with their
// double quotes escaped (ZrSearchJson::escapeSearchText).
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchTextFieldQuery : public ZrSearchQuerySpec {
 public:
  ZrSearchTextFieldQuery() = default;
  // The score as its text (floatToScoreText).
  ZrSearchTextFieldQuery(std::vector<ZrSearchField> fields, std::vector<std::wstring> words, int32_t language,
                         float score);
  ZrSearchTextFieldQuery(const ZrSearchTextFieldQuery&) = default;
  ~ZrSearchTextFieldQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::unique_ptr<ZrSearchQuerySpec> clone() const override;
  std::wstring getIndexTypeName() const override;
  bool isValid() const override;
  bool isFilterable() const override { return false; }

  // The file name pieces of the words (step 1 above), in order.
  static std::vector<std::wstring> fileNamePieces(const std::vector<std::wstring>& words);

 protected:
  void writeQuery(std::string& out) const override;

 private:
  std::vector<ZrSearchField> m_fields;
  std::vector<std::wstring> m_words;
  int32_t m_lang = 0;
  std::string m_score;
};

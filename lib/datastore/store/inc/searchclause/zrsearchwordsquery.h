#pragma once
// ZrSearchWordsQuery: what the substring and the exact-match field queries
// share (not a record type of its own): a text field, a word length limit,
// a list of words without repeats and a score text. Record: "field"
// (nested), "wordlen" (32-bit with a default), "words" (list of texts) and
// "score" (score text), the last two required. Valid with at least one
// word; the index type is the field's; filterable.
//
// The query is expanded into primitive specifications, one text query per
// word on the field (all of its terms for a substring word, op 0; any of
// them for an exact-match word, op 1):
//   one word:  query "constant_score" around the text query; filter
//              "query":{<text query>}
//   several:   an and-filter (substring) or or-filter (exact match) of the
//              text queries as filters; query "constant_score" around it,
//              filter the combined filter's clause.
// A refusal while expanding is rethrown as ZrSearchQueryException with the
// class's prefix and the refusal's message.
//
// Thread safety: none; one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "search/zrsearchfield.h"
#include "searchclause/zrsearchqueryspecbase.h"

class ZrSearchWordsQuery : public ZrSearchQuerySpec {
 public:
  ~ZrSearchWordsQuery() override;

  void exchange(ZrRecordExchange& ex) override;
  std::wstring getIndexTypeName() const override { return m_field.getIndexType(); }
  bool isValid() const override { return !m_words.empty(); }
  bool isFilterable() const override { return true; }

  // The word check (validateWord) against the field and the length limit;
  // a word held already is not added again.
  void addWord(const std::wstring& word);
  void setScore(const std::string& score) { m_score = score; }

  const ZrSearchField& getField() const { return m_field; }
  uint32_t getWordLength() const { return m_wordlen; }
  const std::vector<std::wstring>& getWords() const { return m_words; }
  const std::string& getScore() const { return m_score; }

 protected:
  enum class Kind { kSubstring, kExactMatch };

  explicit ZrSearchWordsQuery(Kind kind);
  // The field must be a text field; then addWord.
  ZrSearchWordsQuery(Kind kind, const ZrSearchField& field, const std::wstring& word, uint32_t wordlen,
                     std::string score);
  ZrSearchWordsQuery(const ZrSearchWordsQuery&) = default;

  std::wstring invalidText() const override;
  void writeQuery(std::string& out) const override;
  void writeFilter(std::string& out) const override;

 private:
  // The class name of the word checks.
  const wchar_t* wordClassName() const;
  // The prefix of a rethrown refusal ("query" or "filter").
  std::wstring errorPrefix(const wchar_t* what) const;
  void write(std::string& out, bool query) const;

  Kind m_kind;
  ZrSearchField m_field;
  uint32_t m_wordlen = 0;
  std::vector<std::wstring> m_words;
  std::string m_score;
};

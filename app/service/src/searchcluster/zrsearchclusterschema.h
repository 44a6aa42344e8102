#pragma once
// ZrSearchClusterSchema: how the search cluster stand-in lays out one index
// ("f", the files and folders; "u", the users) in SQLite, derived from the
// system's field table (zrsearchfields.h) and nothing else: one row per
// document in "<type>_docs" (its id, one column "c<n>" per field of the
// index, the field's value: a number for integer and date fields, UTF-8 text
// for the others, and "zr_doc", the whole document as the index last wrote
// it, so a put of the same document again can be told), and the full-text tables that serve the text kinds:
//  - language-sensitive text (kind 2): "<type>_words", FTS5 with the
//    unicode61 tokenizer (case and diacritics folded), column "w<n>", and
//    its vocabulary "<type>_vocab" (fts5vocab, for wildcard expansion);
//  - substring text (kind 3): "<type>_grams", FTS5 with the trigram
//    tokenizer over the case-folded value, column "g<n>", and the folded
//    value in "k<n>" of the docs table for substrings shorter than three
//    characters and for wildcards;
//  - exact text (kind 4): the case-folded values in "k<n>" of the docs
//    table, each between line feeds ("\nv1\nv2\n"), so one comparison finds
//    a value among several.
// A field "x.ngram" is the substring twin of the field "x": it indexes x's
// value and is not stored on its own. The group field "props" (its members
// are the "props.*" fields) and the score are no columns.
//
// Every table and column name is made here from the field table; no text of
// a request ever becomes part of one.
//
// Thread safety: the two schemas are built on first use and never change;
// any thread may read them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ZrSearchField;

class ZrSearchClusterSchema {
 public:
  // The SQL function the index registers on its reading connection:
  // zr_glob_any(pattern, folded values) is 1 when one of the line-feed
  // separated values matches the GLOB pattern.
  static constexpr char kGlobAnyFunction[] = "zr_glob_any";
  // The docs table's column holding the document as written.
  static constexpr char kDocumentColumn[] = "zr_doc";

  struct Field {
    // The field's name in the index (UTF-8, "props.capt").
    std::string name;
    // Its kind (ZrSearchField::kInteger ... kOther).
    int32_t kind = 0;
    // Whether it may hold several values (an exact-text field flagged
    // multi-token, such as the user's e-mail addresses).
    bool multiValued = false;
    // The docs table's value column ("c3").
    std::string valueColumn;
    // The docs table's folded column ("k3"), kinds 3 and 4; empty otherwise.
    std::string foldedColumn;
    // The full-text table's column ("w3", "g3"); empty for other kinds.
    std::string textColumn;
    // The field whose value a substring twin indexes; null otherwise.
    const Field* source = nullptr;
    // Whether the field's value goes out in a hit's fields (not a twin).
    bool stored = true;
    // The part after "props." for a property field; empty otherwise.
    std::string propertyName;

    bool isNumeric() const;
    bool isText() const;
  };

  // The schema of the index type ("f" or "u"); null for another one.
  static const ZrSearchClusterSchema* forIndexType(std::string_view type);

  const std::string& indexType() const { return m_type; }
  const std::string& docsTable() const { return m_docsTable; }
  // Empty when the index has no field of the kind.
  const std::string& wordsTable() const { return m_wordsTable; }
  const std::string& vocabTable() const { return m_vocabTable; }
  const std::string& gramsTable() const { return m_gramsTable; }
  const std::vector<Field>& fields() const { return m_fields; }
  // The field of the name; null when the index has none.
  const Field* find(std::string_view name) const;

  // The statements that make the tables, in order.
  std::vector<std::string> createStatements() const;

 private:
  explicit ZrSearchClusterSchema(const std::wstring& type);

  std::string m_type;
  std::string m_docsTable;
  std::string m_wordsTable;
  std::string m_vocabTable;
  std::string m_gramsTable;
  std::vector<Field> m_fields;
};

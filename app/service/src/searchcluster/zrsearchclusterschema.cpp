/*
 * Derives the column layout of an index from the field table and writes the CREATE statements that
 * match it. forIndexType hands out one of two shared schemas; the constructor first names the
 * columns, then links each substring twin to its source, and find and createStatements read the
 * finished list. The source pointers and the results of find point into m_fields, so that vector
 * must not grow or be reordered after construction.
 */
#include "searchcluster/zrsearchclusterschema.h"

#include "search/zrsearchfield.h"
#include "search/zrsearchfields.h"
#include "text/zrunicode.h"

namespace {
namespace searchclusterschema {

// The twin's suffix and the property fields' prefix.
constexpr std::string_view kNgramSuffix = ".ngram";
constexpr std::string_view kPropertyPrefix = "props.";
// The group field of the properties.
constexpr std::string_view kPropertiesGroup = "props";

// The text must be longer than the ending, so a match leaves a non-empty name in front of the
// suffix.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace searchclusterschema
}  // namespace

namespace scs = searchclusterschema;

bool ZrSearchClusterSchema::Field::isNumeric() const {
  return kind == ZrSearchField::kInteger || kind == ZrSearchField::kDate;
}

// A kind in neither this list nor isNumeric's answers false to both.
bool ZrSearchClusterSchema::Field::isText() const {
  return kind == ZrSearchField::kAnalysedText || kind == ZrSearchField::kSubstringText ||
         kind == ZrSearchField::kExactText;
}

const ZrSearchClusterSchema* ZrSearchClusterSchema::forIndexType(std::string_view type) {
  // The first call builds both schemas, whichever type it asks for, and the language makes that
  // initialisation happen once across threads. They are not freed, so the returned pointers stay
  // valid until the process ends.
  static const ZrSearchClusterSchema* const s_files = new ZrSearchClusterSchema(ZrSearchField::kFileIndex);
  static const ZrSearchClusterSchema* const s_users = new ZrSearchClusterSchema(ZrSearchField::kUserIndex);
  if (type == s_files->indexType()) return s_files;
  if (type == s_users->indexType()) return s_users;
  return nullptr;
}

ZrSearchClusterSchema::ZrSearchClusterSchema(const std::wstring& type) : m_type(zr::toNarrow(type)) {
  m_docsTable = m_type + "_docs";
  size_t count = 0;
  const ZrSearchField* table = zrSearchFields(count);
  bool words = false;
  bool grams = false;
  for (size_t i = 0; i < count; ++i) {
    const ZrSearchField& entry = table[i];
    if (entry.getIndexType() != type) continue;
    Field field;
    field.name = zr::toNarrow(entry.getName());
    if (field.name == scs::kPropertiesGroup) continue;
    field.kind = entry.getType();
    // The multi-token flag counts for exact text alone; on another kind it is ignored.
    field.multiValued = field.kind == ZrSearchField::kExactText && entry.getMt();
    // The number counts the fields kept so far, not the table's rows, so skipped entries leave no
    // gap. The fourth kept field, if it is substring text, gets c3, k3 and g3. Inserting an entry
    // in the field table shifts the column names of the later fields of that index.
    const std::string number = std::to_string(m_fields.size());
    field.valueColumn = "c" + number;
    if (field.kind == ZrSearchField::kSubstringText || field.kind == ZrSearchField::kExactText) {
      field.foldedColumn = "k" + number;
    }
    if (field.kind == ZrSearchField::kAnalysedText) {
      field.textColumn = "w" + number;
      words = true;
    } else if (field.kind == ZrSearchField::kSubstringText) {
      field.textColumn = "g" + number;
      grams = true;
    }
    // "props.capt" gets the property name "capt". A name shorter than the prefix simply compares
    // unequal.
    if (field.name.compare(0, scs::kPropertyPrefix.size(), scs::kPropertyPrefix) == 0) {
      field.propertyName = field.name.substr(scs::kPropertyPrefix.size());
    }
    m_fields.push_back(std::move(field));
  }
  // The twins point at their sources once the vector no longer moves.
  for (Field& field : m_fields) {
    if (!scs::endsWith(field.name, scs::kNgramSuffix)) continue;
    // "props.capt.ngram" looks up "props.capt". When the index has no such field, source stays
    // null and the field counts as stored in its own right.
    field.source = find(field.name.substr(0, field.name.size() - scs::kNgramSuffix.size()));
    field.stored = field.source == nullptr;
  }
  if (words) {
    // The names stay empty when no field needs the tables, and createStatements takes an empty
    // name as the sign to skip them.
    m_wordsTable = m_type + "_words";
    m_vocabTable = m_type + "_vocab";
  }
  if (grams) m_gramsTable = m_type + "_grams";
}

const ZrSearchClusterSchema::Field* ZrSearchClusterSchema::find(std::string_view name) const {
  for (const Field& field : m_fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::vector<std::string> ZrSearchClusterSchema::createStatements() const {
  std::string docs = "CREATE TABLE " + m_docsTable + "(rid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE";
  std::string words;
  std::string grams;
  for (const Field& field : m_fields) {
    // The column has no declared type, so SQLite converts nothing on insert: a number stays a
    // number and text stays text.
    docs += ", " + field.valueColumn;
    if (!field.foldedColumn.empty()) docs += ", " + field.foldedColumn + " TEXT";
    if (field.kind == ZrSearchField::kAnalysedText) words += (words.empty() ? "" : ", ") + field.textColumn;
    if (field.kind == ZrSearchField::kSubstringText) grams += (grams.empty() ? "" : ", ") + field.textColumn;
  }
  docs += std::string(", ") + kDocumentColumn + " BLOB)";
  std::vector<std::string> out{docs};
  if (!m_wordsTable.empty()) {
    out.push_back("CREATE VIRTUAL TABLE " + m_wordsTable + " USING fts5(" + words +
                  ", tokenize = 'unicode61 remove_diacritics 2')");
    // The 'col' form lists terms per column, so the vocabulary can be narrowed to one field.
    out.push_back("CREATE VIRTUAL TABLE " + m_vocabTable + " USING fts5vocab(" + m_wordsTable + ", 'col')");
  }
  // The values are folded before they are stored, so the tokenizer keeps
  // their case: what it matches and what the folded column holds agree.
  if (!m_gramsTable.empty()) {
    out.push_back("CREATE VIRTUAL TABLE " + m_gramsTable + " USING fts5(" + grams +
                  ", tokenize = 'trigram case_sensitive 1')");
  }
  return out;
}

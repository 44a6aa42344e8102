/*
 * Keeps searchable documents in an SQLite file and answers JSON searches over them. The file is
 * made afresh by open(), which sets up a writing connection under m_writeLock and a read-only one
 * under m_readLock, so searches and writes do not share a handle. Writes go through put() and
 * remove(), which wrap the Locked helpers in a transaction; a document is one docs row plus, where
 * it has such text, rows in the words and grams tables under the same rowid. A search body is
 * compiled to SQL conditions, a score and parameters, and the rows are written out as a JSON
 * answer. open() must succeed before the other calls can do their work.
 */
#include "searchcluster/zrsearchclusterindex.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "log/zrlog.h"
#include "search/zrsearchfield.h"
#include "searchcluster/zrsearchclusterdocument.h"
#include "searchcluster/zrsearchclusterquery.h"
#include "searchcluster/zrsearchclusterschema.h"
#include "sqlite/zrsqliteprocess.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {
namespace searchclusterindex {

using Field = ZrSearchClusterSchema::Field;

// What the index files are made with: a rebuildable index needs no syncs.
constexpr const char* kOpenPragmas[] = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = OFF"};
// The files SQLite keeps beside the database.
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};
constexpr char kLineFeed = '\n';
constexpr char kValueSeparator = ' ';
// The columns of a hit's row before the value columns: rid, id.
constexpr int kFirstValueColumn = 2;

ZrLogger* indexLog() {
  static ZrLogger* const s_log = zrGetLogger(L"service.search_cluster");
  return s_log;
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be a temporary that is gone
// before the statement is stepped.
void bindText(sqlite3_stmt* statement, int at, const std::string& text) {
  sqlite3_bind_text(statement, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bindParam(sqlite3_stmt* statement, int at, const ZrSearchClusterQuery::Param& param) {
  if (const auto* number = std::get_if<int64_t>(&param)) {
    sqlite3_bind_int64(statement, at, *number);
  } else if (const auto* real = std::get_if<double>(&param)) {
    sqlite3_bind_double(statement, at, *real);
  } else {
    bindText(statement, at, std::get<std::string>(param));
  }
}

// zr_glob_any(pattern, "\nv1\nv2\n"): whether one of the values matches.
void globAny(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto* values = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  // sqlite3_value_text gives a null pointer for an SQL NULL, so a row without values counts as no
  // match rather than as an error.
  if (pattern == nullptr || values == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  std::string_view rest(values);
  // For "\nab\ncd\n" and the pattern "c*", the pieces are an empty one (skipped), "ab" (no match)
  // and "cd", which ends the loop with 1. The empty piece before the first line feed is why empty
  // values are passed over.
  while (!rest.empty()) {
    const size_t end = rest.find(kLineFeed);
    // sqlite3_strglob needs a terminated string, which a view into the middle of the list is not,
    // hence the copy.
    const std::string value(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!value.empty() && sqlite3_strglob(pattern, value.c_str()) == 0) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

// JSON text of a string: quoted, with quotes, backslashes and control
// characters escaped.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// to_chars writes the shortest text that reads back as the same double, whatever the locale, so no
// decimal comma can get into the JSON. That text takes at most 24 characters, so the buffer cannot
// run out.
void appendNumber(std::string& out, double number) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

// One stored value of a row as JSON (null when the column is NULL).
bool appendValue(std::string& out, sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
      out += std::to_string(sqlite3_column_int64(row, column));
      return true;
    case SQLITE_FLOAT:
      appendNumber(out, sqlite3_column_double(row, column));
      return true;
    case SQLITE_TEXT:
      appendJsonString(out, std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                                             static_cast<size_t>(sqlite3_column_bytes(row, column))));
      return true;
    // NULL and blob columns append nothing and return false, which lets appendFields() leave the
    // field out instead of writing a null.
    default:
      return false;
  }
}

// The object of a hit's fields: plain fields by name, property fields
// under "props" by their own names.
void appendFields(std::string& out, sqlite3_stmt* row, const ZrSearchClusterSchema& schema,
                  const std::vector<const Field*>& fields) {
  out += '{';
  bool first = true;
  std::string properties;
  for (const Field* field : fields) {
    // The subtraction gives the field's position, so the pointers must point into this schema's
    // own fields(), not to copies. The third field, at position 2, is read from column 4.
    const int column = kFirstValueColumn + static_cast<int>(field - schema.fields().data());
    std::string value;
    if (!appendValue(value, row, column)) continue;
    std::string& target = field->propertyName.empty() ? out : properties;
    // The two targets need different comma tests: out already holds the opening brace and perhaps
    // earlier hits, so a flag tells whether a field was written, while properties starts empty and
    // can be tested itself.
    if (field->propertyName.empty() ? !first : !properties.empty()) target += ',';
    if (field->propertyName.empty()) first = false;
    appendJsonString(target, field->propertyName.empty() ? field->name : field->propertyName);
    target += ':';
    target += value;
  }
  if (!properties.empty()) {
    if (!first) out += ',';
    out += "\"props\":{" + properties + "}";
  }
  out += '}';
}

// The whole document in one unambiguous form (each name and value after its
// length), as the docs table keeps it to tell a put of the same document.
std::string writtenForm(const ZrSearchClusterDocument& document) {
  std::string out;
  // The length prefix keeps neighbouring texts apart: "ab" then "c" gives "2:ab1:c", while "a"
  // then "bc" gives "1:a2:bc". Joined bare, both would read "abc" and a changed document could
  // pass for the stored one.
  auto add = [&out](std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
  };
  add(document.indexType);
  add(document.id);
  for (const auto& [name, number] : document.numbers) {
    add(name);
    add(std::to_string(number));
  }
  out += '|';
  for (const auto& [name, values] : document.texts) {
    add(name);
    out += std::to_string(values.size());
    out += '#';
    for (const std::wstring& value : values) add(zr::toStandardUtf8(value));
  }
  return out;
}

// The separator is added only once some text is there, so empty values at the front leave no
// trace: "", "a" gives "a", while "a", "", "b" keeps both separators.
std::string joinedValues(const std::vector<std::wstring>& values, char separator, bool fold) {
  std::string out;
  for (const std::wstring& value : values) {
    if (!out.empty()) out += separator;
    out += fold ? ZrSearchClusterQuery::foldForIndex(value) : zr::toStandardUtf8(value);
  }
  return out;
}

}  // namespace searchclusterindex
}  // namespace

namespace sci = searchclusterindex;

// Owns one SQLite handle and the statements prepared on it. Callers of statement() get a borrowed
// pointer and must not finalize it.
struct ZrSearchClusterIndex::Connection {
  sqlite3* db = nullptr;
  // The writer's statements, each prepared once by its text; reset and
  // cleared of its bindings whenever it is handed out again.
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  // The key is the full SQL text, so puts that fill different sets of columns get separate
  // entries. A statement that fails to prepare is not kept, and the null result leaves the reason
  // in sqlite3_errmsg.
  sqlite3_stmt* statement(const std::string& sql) {
    auto found = statements.find(sql);
    if (found != statements.end()) {
      sqlite3_reset(found->second);
      // sqlite3_reset alone keeps the old bindings, so a parameter left unbound would silently
      // reuse the value from the previous call.
      sqlite3_clear_bindings(found->second);
      return found->second;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    statements.emplace(sql, raw);
    return raw;
  }

  ~Connection() {
    // The statements go first: sqlite3_close_v2 keeps a handle alive for as long as statements on
    // it are not finalized.
    for (const auto& entry : statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db);
  }
};

ZrSearchClusterIndex::ZrSearchClusterIndex() = default;

ZrSearchClusterIndex::~ZrSearchClusterIndex() = default;

// Removes the old files, makes the tables through the writer and then opens the reader. A failure
// after the check for an open index leaves m_writer empty, so open() may be called again.
bool ZrSearchClusterIndex::open(const std::string& path, const std::string& alias, std::string& error) {
  // This is the one method here that holds both locks. Code that comes to need both must take them
  // in this order, or two threads could wait on each other.
  ZrMutexLock write(m_writeLock);
  ZrMutexLock read(m_readLock);
  if (m_writer) {
    error = "the search index is open already";
    return false;
  }
  m_alias = alias;
  // The side files must go along with the database, since SQLite could otherwise take a leftover
  // log or journal as belonging to the new file. A file that is not there is no failure.
  for (const std::string& file :
       {path, path + sci::kSideFiles[0], path + sci::kSideFiles[1], path + sci::kSideFiles[2]}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove the old search index " + file + ": " + std::strerror(errno);
      return false;
    }
  }
  ZrSqliteProcess::configure();
  auto connect = [&](int flags, std::unique_ptr<Connection>& out) {
    auto connection = std::make_unique<Connection>();
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the handle, so each use of a
    // connection must be under its lock. SQLite normally hands back a handle even when opening
    // fails, which is why the message is read from it before the connection is destroyed.
    if (sqlite3_open_v2(path.c_str(), &connection->db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      error = "cannot open the search index " + path + ": " + sqlite3_errmsg(connection->db);
      return false;
    }
    out = std::move(connection);
    return true;
  };
  // The writer has to come first: it creates the file, which a read-only connection cannot do.
  if (!connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, m_writer)) return false;
  std::vector<std::string> statements(std::begin(sci::kOpenPragmas), std::end(sci::kOpenPragmas));
  for (const std::string_view type : {"f", "u"}) {
    for (std::string& statement : ZrSearchClusterSchema::forIndexType(type)->createStatements()) {
      statements.push_back(std::move(statement));
    }
  }
  for (const std::string& statement : statements) {
    char* message = nullptr;
    if (sqlite3_exec(m_writer->db, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = "cannot make the search index: " + std::string(message != nullptr ? message : "?");
      sqlite3_free(message);
      m_writer.reset();
      return false;
    }
  }
  if (!connect(SQLITE_OPEN_READONLY, m_reader)) {
    m_writer.reset();
    return false;
  }
  // A function belongs to the connection it is registered on. Only the reader gets this one, so
  // SQL that calls it cannot be run through the writer.
  sqlite3_create_function(m_reader->db, ZrSearchClusterSchema::kGlobAnyFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                          nullptr, &sci::globAny, nullptr, nullptr);
  return true;
}

// Runs SQL that needs no parameters, here the transaction commands. The caller holds m_writeLock
// and has checked that m_writer is set.
bool ZrSearchClusterIndex::execWriter(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(m_writer->db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  ZR_LOG_LOC(sci::indexLog(), ZR_LOG_ERROR, L"search index: " << zr::fromNarrow(message != nullptr ? message : "?"));
  sqlite3_free(message);
  return false;
}

bool ZrSearchClusterIndex::put(const ZrSearchClusterDocument& document) {
  return put(std::vector<ZrSearchClusterDocument>{document});
}

// The batch is all or nothing: a document that cannot be put rolls back the ones written before it
// in the same call.
bool ZrSearchClusterIndex::put(const std::vector<ZrSearchClusterDocument>& documents) {
  ZrMutexLock lock(m_writeLock);
  if (!m_writer) return false;
  // A volume saves a record many times over while the fields the index
  // keeps stay as they were (an upload alone saves its file group several
  // times): a document the index holds as it is needs no write. Each is
  // tested after the ones before it are put, so a later document of the
  // same id still wins.
  bool begun = false;
  for (const ZrSearchClusterDocument& document : documents) {
    const std::string written = sci::writtenForm(document);
    if (holdsLocked(document, written)) continue;
    // The transaction starts at the first document that needs a write. IMMEDIATE takes SQLite's
    // write lock at once, so a conflict shows here and not halfway through the batch.
    if (!begun && !execWriter("BEGIN IMMEDIATE")) return false;
    begun = true;
    if (!putLocked(document, written)) {
      execWriter("ROLLBACK");
      return false;
    }
  }
  // An empty batch, or one whose documents are all held already, never began a transaction and
  // succeeds without a commit.
  if (!begun || execWriter("COMMIT")) return true;
  execWriter("ROLLBACK");
  return false;
}

bool ZrSearchClusterIndex::holdsLocked(const ZrSearchClusterDocument& document, const std::string& written) {
  const ZrSearchClusterSchema* schema = ZrSearchClusterSchema::forIndexType(document.indexType);
  // An unknown type is reported as not held, which sends the document on to putLocked(), where it
  // fails the put.
  if (schema == nullptr) return false;
  sqlite3_stmt* find = m_writer->statement(std::string("SELECT ") + ZrSearchClusterSchema::kDocumentColumn + " FROM " +
                                           schema->docsTable() + " WHERE id = ?1");
  if (find == nullptr) return false;
  sci::bindText(find, 1, document.id);
  if (sqlite3_step(find) != SQLITE_ROW) return false;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(find, 0));
  const auto size = static_cast<size_t>(sqlite3_column_bytes(find, 0));
  // SQLite returns a null pointer for a blob of length zero, so the size test keeps memcmp from
  // being given one.
  const bool same = size == written.size() && (size == 0 || std::memcmp(bytes, written.data(), size) == 0);
  // The reset comes after the comparison because the bytes belong to the statement and are no
  // longer valid once it is reset.
  sqlite3_reset(find);
  return same;
}

// Removes one document in a transaction of its own. An id that is not in the index counts as
// success; false means an unknown type, an index that is not open or a failed statement.
bool ZrSearchClusterIndex::remove(const std::string& indexType, const std::string& id) {
  const ZrSearchClusterSchema* schema = ZrSearchClusterSchema::forIndexType(indexType);
  if (schema == nullptr) return false;
  ZrMutexLock lock(m_writeLock);
  if (!m_writer || !execWriter("BEGIN IMMEDIATE")) return false;
  if (removeLocked(*schema, id) && execWriter("COMMIT")) return true;
  execWriter("ROLLBACK");
  return false;
}

// Looks up the document's rowid and deletes that row from each table the schema has. It opens no
// transaction, so the caller must, or a failure midway would leave text rows without their
// document.
bool ZrSearchClusterIndex::removeLocked(const ZrSearchClusterSchema& schema, const std::string& id) {
  sqlite3_stmt* find = m_writer->statement("SELECT rid FROM " + schema.docsTable() + " WHERE id = ?1");
  if (find == nullptr) return false;
  sci::bindText(find, 1, id);
  const int found = sqlite3_step(find);
  // The rowid is read before the reset, after which the row's columns can no longer be read.
  const int64_t rid = found == SQLITE_ROW ? sqlite3_column_int64(find, 0) : 0;
  sqlite3_reset(find);
  // SQLITE_DONE on the first step means no row has this id. putLocked() relies on this being a
  // success when a document is new.
  if (found == SQLITE_DONE) return true;
  if (found != SQLITE_ROW) return false;
  for (const std::string& table : {schema.docsTable(), schema.wordsTable(), schema.gramsTable()}) {
    // A schema without a words or grams table gives an empty name, which would make broken SQL.
    if (table.empty()) continue;
    const char* key = table == schema.docsTable() ? "rid" : "rowid";
    sqlite3_stmt* erase = m_writer->statement("DELETE FROM " + table + " WHERE " + key + " = ?1");
    if (erase == nullptr) return false;
    sqlite3_bind_int64(erase, 1, rid);
    const int erased = sqlite3_step(erase);
    sqlite3_reset(erase);
    if (erased != SQLITE_DONE) return false;
  }
  return true;
}

// Replaces a document by deleting its old rows and inserting new ones, building the column and
// parameter lists from the fields it has values for. The caller's transaction brings the old rows
// back if an insert fails.
bool ZrSearchClusterIndex::putLocked(const ZrSearchClusterDocument& document, const std::string& written) {
  const ZrSearchClusterSchema* schema = ZrSearchClusterSchema::forIndexType(document.indexType);
  if (schema == nullptr || document.id.empty()) return false;
  if (!removeLocked(*schema, document.id)) return false;
  // The lambdas below run under the caller's hold of the write lock, which
  // the analysis cannot see into, so they reach the writer through this.
  Connection& writer = *m_writer;
  sqlite3* db = writer.db;
  // The values of a field: its own, or its source's for a twin.
  auto textsOf = [&](const ZrSearchClusterSchema::Field& field) -> const std::vector<std::wstring>* {
    const auto found = document.texts.find(field.source != nullptr ? field.source->name : field.name);
    return found == document.texts.end() ? nullptr : &found->second;
  };
  std::string columns = std::string("id,") + ZrSearchClusterSchema::kDocumentColumn;
  std::string places = "?1,?2";
  // ?1 is the id and ?2 the written form, so fields count from 3. A numeric field followed by an
  // exact text field takes ?3 for the number, ?4 for the text and ?5 for its folded form.
  int next = 3;
  std::vector<std::pair<int, std::string>> texts;
  std::vector<std::pair<int, int64_t>> numbers;
  std::string words;
  std::string wordPlaces;
  std::vector<std::string> wordTexts;
  std::string grams;
  std::string gramPlaces;
  std::vector<std::string> gramTexts;
  for (const ZrSearchClusterSchema::Field& field : schema->fields()) {
    if (field.isNumeric()) {
      const auto found = document.numbers.find(field.name);
      // A field without a value is left out of the INSERT altogether, so its column gets the
      // table's default.
      if (found == document.numbers.end()) continue;
      columns += "," + field.valueColumn;
      places += ",?" + std::to_string(next);
      numbers.emplace_back(next++, found->second);
      continue;
    }
    const std::vector<std::wstring>* values = textsOf(field);
    if (values == nullptr || values->empty()) continue;
    columns += "," + field.valueColumn;
    places += ",?" + std::to_string(next);
    texts.emplace_back(next++, sci::joinedValues(*values, sci::kValueSeparator, false));
    if (field.kind == ZrSearchField::kExactText) {
      columns += "," + field.foldedColumn;
      places += ",?" + std::to_string(next);
      // Values that fold to "ab" and "cd" are stored as "\nab\ncd\n", the list form globAny()
      // takes apart. The line feeds at both ends give each value a delimiter on either side, the
      // first and last included.
      texts.emplace_back(next++, sci::kLineFeed + sci::joinedValues(*values, sci::kLineFeed, true) + sci::kLineFeed);
    } else if (field.kind == ZrSearchField::kSubstringText) {
      const std::string folded = sci::joinedValues(*values, sci::kValueSeparator, true);
      columns += "," + field.foldedColumn;
      places += ",?" + std::to_string(next);
      texts.emplace_back(next++, folded);
      grams += "," + field.textColumn;
      gramTexts.push_back(folded);
      // Counted after the push, the first text is ?2, because insertText() binds the rowid as ?1.
      // The words below are numbered the same way.
      gramPlaces += ",?" + std::to_string(gramTexts.size() + 1);
    } else if (field.kind == ZrSearchField::kAnalysedText) {
      words += "," + field.textColumn;
      wordTexts.push_back(sci::joinedValues(*values, sci::kValueSeparator, false));
      wordPlaces += ",?" + std::to_string(wordTexts.size() + 1);
    }
  }
  // Prepares or reuses a statement, lets the caller bind it, and steps it once. Only SQLITE_DONE
  // counts as success, which fits statements that return no rows.
  auto run = [&](const std::string& sql, auto bind) {
    sqlite3_stmt* statement = writer.statement(sql);
    if (statement == nullptr) {
      ZR_LOG_LOC(sci::indexLog(), ZR_LOG_ERROR, L"search index: " << zr::fromNarrow(sqlite3_errmsg(db)));
      return false;
    }
    bind(statement);
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    if (!done) ZR_LOG_LOC(sci::indexLog(), ZR_LOG_ERROR, L"search index: " << zr::fromNarrow(sqlite3_errmsg(db)));
    sqlite3_reset(statement);
    return done;
  };
  const bool inserted =
      run("INSERT INTO " + schema->docsTable() + "(" + columns + ") VALUES(" + places + ")", [&](sqlite3_stmt* s) {
        sci::bindText(s, 1, document.id);
        // SQLITE_STATIC makes no copy, so written must stay alive until the step is done. The
        // cached statement keeps the pointer afterwards, but statement() clears it before the next
        // use.
        sqlite3_bind_blob(s, 2, written.data(), static_cast<int>(written.size()), SQLITE_STATIC);
        for (const auto& [at, text] : texts) sci::bindText(s, at, text);
        for (const auto& [at, number] : numbers) sqlite3_bind_int64(s, at, number);
      });
  if (!inserted) return false;
  // This must be read before the text inserts, which can change the last rowid. Giving their rows
  // the same rowid is what lets removeLocked() find them from the docs row.
  const int64_t rid = sqlite3_last_insert_rowid(db);
  auto insertText = [&](const std::string& table, const std::string& names, const std::string& marks,
                        const std::vector<std::string>& values) {
    // With no texts the row is not written and the table name, possibly empty, is not used. A
    // later removal still works, as a DELETE that matches nothing also ends in SQLITE_DONE.
    if (values.empty()) return true;
    return run("INSERT INTO " + table + "(rowid" + names + ") VALUES(?1" + marks + ")", [&](sqlite3_stmt* s) {
      sqlite3_bind_int64(s, 1, rid);
      for (size_t i = 0; i < values.size(); ++i) sci::bindText(s, static_cast<int>(i) + 2, values[i]);
    });
  };
  return insertText(schema->wordsTable(), words, wordPlaces, wordTexts) &&
         insertText(schema->gramsTable(), grams, gramPlaces, gramTexts);
}

// Gives -1 for an unknown type, an index that is not open or a failed query, so that 0 is left to
// mean an empty index.
int64_t ZrSearchClusterIndex::count(std::string_view indexType) {
  const ZrSearchClusterSchema* schema = ZrSearchClusterSchema::forIndexType(indexType);
  ZrMutexLock lock(m_readLock);
  if (schema == nullptr || !m_reader) return -1;
  sqlite3_stmt* raw = nullptr;
  const std::string sql = "SELECT count(*) FROM " + schema->docsTable();
  if (sqlite3_prepare_v2(m_reader->db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return -1;
  sci::Statement statement(raw);
  return sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int64(statement.get(), 0) : -1;
}

// The text goes through appendJsonString(), so quotes inside an SQLite message or a part of the
// request cannot break the JSON.
ZrSearchClusterIndex::Answer ZrSearchClusterIndex::errorAnswer(int status, const std::string& text) {
  Answer answer;
  answer.status = status;
  answer.body = "{\"error\":";
  sci::appendJsonString(answer.body, text);
  answer.body += ",\"status\":" + std::to_string(status) + "}";
  return answer;
}

ZrSearchClusterIndex::Answer ZrSearchClusterIndex::search(std::string_view indexType, std::string_view body) {
  const ZrSearchClusterSchema* schema = ZrSearchClusterSchema::forIndexType(indexType);
  if (schema == nullptr) {
    return errorAnswer(kNotFound,
                       "TypeMissingException[[" + m_alias + "] type[" + std::string(indexType) + "] missing]");
  }
  // The lock is held until the whole answer is built, as the statements and their rows live on the
  // one shared reader. Searches therefore run one at a time.
  ZrMutexLock lock(m_readLock);
  if (!m_reader) return errorAnswer(kInternalError, "the search index is not open");
  return searchLocked(*schema, body);
}

// Compiles the body, fetches one page of hits together with the total and the best score, and
// writes the JSON as it steps through the rows. The caller holds m_readLock and has checked
// m_reader.
ZrSearchClusterIndex::Answer ZrSearchClusterIndex::searchLocked(const ZrSearchClusterSchema& schema,
                                                                std::string_view body) {
  const ZrClock::TimePoint started = ZrClock::current().now();
  sqlite3* db = m_reader->db;
  auto prepare = [&](const std::string& sql, std::string& error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
    return sci::Statement(statement);
  };
  // compile() gets this to turn a wildcard into the indexed words that match it, at most limit of
  // them. It runs under the read lock already held, so it must not take it again; its Refused is
  // caught below and becomes a bad request answer.
  const ZrSearchClusterQuery::WordExpander expand = [&](const std::string& column, const std::string& glob,
                                                        size_t limit) {
    std::vector<std::string> words;
    std::string error;
    sci::Statement statement =
        prepare("SELECT term FROM " + schema.vocabTable() + " WHERE col = ?1 AND term GLOB ?2 LIMIT ?3", error);
    if (!statement) throw ZrSearchClusterQuery::Refused("the words of a wildcard cannot be read: " + error);
    sci::bindText(statement.get(), 1, column);
    sci::bindText(statement.get(), 2, glob);
    sqlite3_bind_int64(statement.get(), 3, static_cast<int64_t>(limit));
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      words.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    }
    return words;
  };
  ZrSearchClusterQuery::Compiled compiled;
  try {
    compiled = ZrSearchClusterQuery::compile(schema, body, expand);
  } catch (const ZrSearchClusterQuery::Refused& e) {
    ZR_LOG(sci::indexLog(), ZR_LOG_INFO, L"search refused: " << zr::fromNarrow(e.what()));
    return errorAnswer(kBadRequest, std::string("QueryParsingException[") + e.what() + "]");
  }
  std::string columns = "rid, id";
  for (const ZrSearchClusterSchema::Field& field : schema.fields()) columns += ", " + field.valueColumn;
  // This text is used again by the count below, so it must refer only to compiled.params and not
  // to the page's limit and offset.
  const std::string matches = "SELECT " + columns + ", (" + compiled.score + ") AS zr_score FROM " +
                              schema.docsTable() + " WHERE " + compiled.where;
  std::string order;
  for (const ZrSearchClusterQuery::SortKey& key : compiled.sort) {
    if (!order.empty()) order += ", ";
    if (key.column.empty())
      order += std::string("zr_score") + (key.descending ? " DESC" : " ASC");
    else
      order += key.column + " IS NULL, " + key.column + (key.descending ? " DESC" : " ASC");
  }
  if (order.empty()) order = "zr_score DESC";
  // The page's own parameters follow the compiled ones: with four of those, the limit is ?5 and
  // the offset ?6.
  const int limitAt = static_cast<int>(compiled.params.size()) + 1;
  // The window functions see all matches before LIMIT cuts the page, so with 25 matches, size 10
  // and offset 20, each of the 5 rows carries a total of 25. The closing id breaks ties, without
  // which equal scores could change places between pages.
  const std::string page = "SELECT *, count(*) OVER () AS zr_total, max(zr_score) OVER () AS zr_max FROM (" + matches +
                           ") ORDER BY " + order + ", id LIMIT ?" + std::to_string(limitAt) + " OFFSET ?" +
                           std::to_string(limitAt + 1);
  std::string error;
  sci::Statement statement = prepare(page, error);
  if (!statement) {
    ZR_LOG_LOC(sci::indexLog(), ZR_LOG_ERROR, L"search failed: " << zr::fromNarrow(error));
    return errorAnswer(kBadRequest, "SearchPhaseExecutionException[" + error + "]");
  }
  for (size_t i = 0; i < compiled.params.size(); ++i) {
    sci::bindParam(statement.get(), static_cast<int>(i) + 1, compiled.params[i]);
  }
  sqlite3_bind_int64(statement.get(), limitAt, compiled.size);
  sqlite3_bind_int64(statement.get(), limitAt + 1, compiled.from);
  // With three fields, the values are in columns 2 to 4, the score in 5, the total in 6 and the
  // best score in 7.
  const int scoreColumn = sci::kFirstValueColumn + static_cast<int>(schema.fields().size());
  int64_t total = 0;
  bool haveTotal = false;
  std::string maxScore = "null";
  std::string hits;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = statement.get();
    // The total and the best score are the same in each row, so the first row is enough.
    if (!haveTotal) {
      haveTotal = true;
      total = sqlite3_column_int64(row, scoreColumn + 1);
      maxScore.clear();
      sci::appendNumber(maxScore, sqlite3_column_double(row, scoreColumn + 2));
    }
    if (!hits.empty()) hits += ',';
    hits += "{\"_index\":";
    sci::appendJsonString(hits, m_alias);
    hits += ",\"_type\":";
    sci::appendJsonString(hits, schema.indexType());
    hits += ",\"_id\":";
    sci::appendValue(hits, row, 1);
    hits += ",\"_score\":";
    sci::appendNumber(hits, sqlite3_column_double(row, scoreColumn));
    hits += ",\"fields\":";
    sci::appendFields(hits, row, schema, compiled.fields);
    // "fields" holds what the request chose, while "_source" holds the fields the schema marks as
    // stored, whatever was chosen.
    if (compiled.source) {
      std::vector<const ZrSearchClusterSchema::Field*> all;
      for (const ZrSearchClusterSchema::Field& field : schema.fields()) {
        if (field.stored) all.push_back(&field);
      }
      hits += ",\"_source\":";
      sci::appendFields(hits, row, schema, all);
    }
    hits += '}';
  }
  // The loop also ends on an error. The hits gathered so far are then dropped, so a partial page
  // is not passed off as a full one.
  if (step != SQLITE_DONE) {
    const std::string failure = sqlite3_errmsg(db);
    ZR_LOG_LOC(sci::indexLog(), ZR_LOG_ERROR, L"search failed: " << zr::fromNarrow(failure));
    return errorAnswer(kInternalError, "SearchPhaseExecutionException[" + failure + "]");
  }
  // The total travels in the rows, so an offset of 30 into 25 matches returns no row and loses it.
  // The same matches are then counted without a limit, with the same parameters bound again.
  if (!haveTotal && compiled.from > 0) {
    // A page past the last hit: the count on its own.
    sci::Statement counting = prepare("SELECT count(*), max(zr_score) FROM (" + matches + ")", error);
    if (!counting) return errorAnswer(kInternalError, "SearchPhaseExecutionException[" + error + "]");
    for (size_t i = 0; i < compiled.params.size(); ++i) {
      sci::bindParam(counting.get(), static_cast<int>(i) + 1, compiled.params[i]);
    }
    if (sqlite3_step(counting.get()) == SQLITE_ROW) {
      total = sqlite3_column_int64(counting.get(), 0);
      // max() over no rows is NULL, in which case max_score stays the JSON null set at the start.
      if (sqlite3_column_type(counting.get(), 1) != SQLITE_NULL) {
        maxScore.clear();
        sci::appendNumber(maxScore, sqlite3_column_double(counting.get(), 1));
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ZrClock::current().now() - started).count();
  Answer answer;
  // The shard figures and timed_out are fixed text; only the time, total, best score and hits
  // vary.
  answer.body = "{\"took\":" + std::to_string(took) +
                ",\"timed_out\":false,\"_shards\":{\"total\":1,\"successful\":1,\"failed\":0},\"hits\":{\"total\":" +
                std::to_string(total) + ",\"max_score\":" + maxScore + ",\"hits\":[" + hits + "]}}";
  return answer;
}

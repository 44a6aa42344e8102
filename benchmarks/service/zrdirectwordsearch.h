#pragma once
// ZrDirectWordSearch: the full-text query the search cluster stand-in runs
// for a file-name word search with the bucket filter, run directly on an
// index file through a read-only connection of its own: the FTS5 MATCH of
// the word on the file name's grams, joined with the documents for the
// page (id and the stored fields a hit carries), the bucket test and the
// total. The baseline of the benchmarks that time the stand-in's endpoint
// and the whole search through the relay.
//
// Thread safety: one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "searchcluster/zrsearchclusterschema.h"

class ZrDirectWordSearch {
 public:
  // ok() tells whether the index opened and the statements prepared.
  explicit ZrDirectWordSearch(const std::string& indexPath) {
    const ZrSearchClusterSchema& schema = *ZrSearchClusterSchema::forIndexType("f");
    const auto column = [&](const char* name) { return schema.find(name)->valueColumn; };
    const std::string& grams = schema.gramsTable();
    const std::string page = "SELECT d.id, d." + column("file") + ", d." + column("objtyp") + ", d." + column("size") +
                             ", d." + column("tmod") + ", d." + column("parent") + ", count(*) OVER () FROM " + grams +
                             " JOIN " + schema.docsTable() + " d ON d.rid = " + grams + ".rowid WHERE " + grams +
                             " MATCH ?1 AND d." + column("bid") + " = ?2 ORDER BY d.id LIMIT ?3";
    const std::string files = "SELECT count(*) FROM " + schema.docsTable() + " WHERE " + column("bid") + " = ?1";
    m_fileColumn = schema.find("file")->textColumn;
    m_ok = sqlite3_open_v2(indexPath.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
           sqlite3_busy_timeout(m_db, kBusyMillis) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, page.c_str(), -1, &m_page, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, files.c_str(), -1, &m_files, nullptr) == SQLITE_OK;
  }
  ~ZrDirectWordSearch() {
    sqlite3_finalize(m_page);
    sqlite3_finalize(m_files);
    sqlite3_close_v2(m_db);
  }
  ZrDirectWordSearch(const ZrDirectWordSearch&) = delete;
  ZrDirectWordSearch& operator=(const ZrDirectWordSearch&) = delete;

  bool ok() const { return m_ok; }

  // The hits of the page (at most limit) of the word in the bucket; the
  // total number of hits in total.
  int64_t run(const std::string& word, int64_t bucket, int limit, int64_t& total) {
    const std::string match = m_fileColumn + " : \"" + word + "\"";
    sqlite3_reset(m_page);
    sqlite3_bind_text(m_page, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m_page, 2, bucket);
    sqlite3_bind_int(m_page, 3, limit);
    int64_t rows = 0;
    total = 0;
    while (sqlite3_step(m_page) == SQLITE_ROW) {
      m_lastName = reinterpret_cast<const char*>(sqlite3_column_text(m_page, 1));
      total = sqlite3_column_int64(m_page, kTotalColumn);
      ++rows;
    }
    return rows;
  }
  // The name of the last hit run read.
  const std::string& lastName() const { return m_lastName; }

  // How many file and folder documents of the bucket the index holds; -1
  // when it cannot be read now.
  int64_t countDocuments(int64_t bucket) {
    sqlite3_reset(m_files);
    sqlite3_bind_int64(m_files, 1, bucket);
    return sqlite3_step(m_files) == SQLITE_ROW ? sqlite3_column_int64(m_files, 0) : -1;
  }

 private:
  static constexpr int kBusyMillis = 5'000;
  static constexpr int kTotalColumn = 6;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_page = nullptr;
  sqlite3_stmt* m_files = nullptr;
  std::string m_fileColumn;
  std::string m_lastName;
  bool m_ok = false;
};

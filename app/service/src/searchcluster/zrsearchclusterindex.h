#pragma once
// ZrSearchClusterIndex: the search cluster stand-in's index, one SQLite file
// (write-ahead log, no syncs: it is rebuilt from the volume at every start)
// holding the file index "f" and the user index "u" in the layout of
// ZrSearchClusterSchema, under one index alias. Documents are put (a put
// replaces the document of the same id) and removed by id; a search takes
// the cluster's request body (ZrSearchClusterQuery) and gives the cluster's
// answer: HTTP status 200 and
//   {"took":<ms>,"timed_out":false,"_shards":{"total":1,"successful":1,
//    "failed":0},"hits":{"total":<matches>,"max_score":<best or null>,
//    "hits":[{"_index":<alias>,"_type":<type>,"_id":<id>,"_score":<score>,
//             "fields":{<field>:<value>,...,"props":{<name>:<value>}}
//             [,"_source":{...}]},...]}}
// hits ordered as the request sorts them (then by id), from its "from", at
// most its "size"; or an error answer {"error":<text>,"status":<status>}:
// 400 for a request that is refused (its text says why), 404 for an index
// type the alias does not hold, 500 when the database fails. A property
// field ("props.capt") goes out under "props" by its name after "props."
// ("capt"); a multi-valued field as its values joined by blanks.
//
// Thread safety: any thread may call any operation after open. Puts and
// removals share one connection under m_writeLock; searches share another
// under m_readLock, so a search reads the last committed state while a
// put goes on. Neither lock calls out of the index.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

struct sqlite3;
struct ZrSearchClusterDocument;
class ZrSearchClusterSchema;

class ZrSearchClusterIndex {
 public:
  static constexpr int kOk = 200;
  static constexpr int kBadRequest = 400;
  static constexpr int kNotFound = 404;
  static constexpr int kInternalError = 500;

  struct Answer {
    int status = kOk;
    std::string body;
  };

  ZrSearchClusterIndex();
  ~ZrSearchClusterIndex();
  ZrSearchClusterIndex(const ZrSearchClusterIndex&) = delete;
  ZrSearchClusterIndex& operator=(const ZrSearchClusterIndex&) = delete;

  // Makes a new, empty index at path under the alias (an earlier one there,
  // its log and shared-memory files are removed first). False, with the
  // reason in error, when it cannot. Once, before any other call.
  bool open(const std::string& path, const std::string& alias, std::string& error);
  // Set by open.
  const std::string& alias() const { return m_alias; }

  // Puts the documents (each replacing its id's earlier one) in one
  // transaction; a document the index holds as it is is not written again.
  // False (logged) when it fails, with none of them put.
  bool put(const std::vector<ZrSearchClusterDocument>& documents) ZR_EXCLUDES(m_writeLock);
  bool put(const ZrSearchClusterDocument& document) ZR_EXCLUDES(m_writeLock);
  // Removes the document of the id from the index type, if there is one;
  // false (logged) when it fails.
  bool remove(const std::string& indexType, const std::string& id) ZR_EXCLUDES(m_writeLock);

  // The answer to a search of the index type with the request body.
  Answer search(std::string_view indexType, std::string_view body) ZR_EXCLUDES(m_readLock);

  // The number of documents of the index type (-1 when it cannot be read).
  int64_t count(std::string_view indexType) ZR_EXCLUDES(m_readLock);

  // The error answer of a status and a text.
  static Answer errorAnswer(int status, const std::string& text);

 private:
  struct Connection;

  // Whether the index holds the document as its written form says.
  bool holdsLocked(const ZrSearchClusterDocument& document, const std::string& written) ZR_REQUIRES(m_writeLock);
  bool putLocked(const ZrSearchClusterDocument& document, const std::string& written) ZR_REQUIRES(m_writeLock);
  bool removeLocked(const ZrSearchClusterSchema& schema, const std::string& id) ZR_REQUIRES(m_writeLock);
  bool execWriter(const char* sql) ZR_REQUIRES(m_writeLock);
  Answer searchLocked(const ZrSearchClusterSchema& schema, std::string_view body) ZR_REQUIRES(m_readLock);

  std::string m_alias;
  ZrMutex m_writeLock;
  std::unique_ptr<Connection> m_writer ZR_GUARDED_BY(m_writeLock);
  ZrMutex m_readLock ZR_ACQUIRED_AFTER(m_writeLock);
  std::unique_ptr<Connection> m_reader ZR_GUARDED_BY(m_readLock);
};

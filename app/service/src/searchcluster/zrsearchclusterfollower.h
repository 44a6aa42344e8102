#pragma once
// ZrSearchClusterFollower: keeps the search cluster stand-in's index in step
// with the service's volume. Through a super-user session it holds one
// standing query over the whole datastore per followed record type (file
// groups, folders, users: ZrSearchClusterRecords), which reports the
// records that exist when it opens and then every save and removal: a saved
// record's document is put (so a rename or a move replaces the earlier
// one), and a removed or deleted record's document is removed. The queries
// are opened afresh whenever the volume asks for it.
//
// Thread safety: start and stop on one thread (the service's main thread);
// the records are handled on the queries' listener groups, one at a time
// per query, and the index takes them from any thread.

#include <memory>
#include <vector>

class ZrClientFailureStandingQuery;
class ZrDatastoreSession;
class ZrRecord;
class ZrSearchClusterIndex;

class ZrSearchClusterFollower {
 public:
  static constexpr wchar_t kAgentName[] = L"nimbulark-service search cluster";

  explicit ZrSearchClusterFollower(ZrSearchClusterIndex& index);
  // stop.
  ~ZrSearchClusterFollower();
  ZrSearchClusterFollower(const ZrSearchClusterFollower&) = delete;
  ZrSearchClusterFollower& operator=(const ZrSearchClusterFollower&) = delete;

  // Opens the session and the queries; once.
  void start();
  // Closes the queries (waiting for a record being handled) and the
  // session; once.
  void stop();

 private:
  void saved(std::unique_ptr<ZrRecord> record);
  void removed(std::unique_ptr<ZrRecord> record);

  ZrSearchClusterIndex& m_index;
  std::shared_ptr<ZrDatastoreSession> m_session;
  std::vector<std::unique_ptr<ZrClientFailureStandingQuery>> m_queries;
  bool m_started = false;
  bool m_stopped = false;
};

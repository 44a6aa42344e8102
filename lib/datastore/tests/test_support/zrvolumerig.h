#pragma once
// A local volume wired to test doubles for its seams, shared by the volume's
// tests and benchmarks: a login manager holding a login for "alice" (user
// 12), a saved-login maker, a process stopper that records the exit code and
// throws ProcessStopped in place of ending the process, and on request a
// bootstrap channel that hands out a fixed id. Beside it, the records a
// volume finds at open and a session that routes a query's operations to a
// volume with one token.
//
// Set up from one thread (the test's or the benchmark's); once built, the
// volume is as thread-safe as ZrLocalVolume, and the rig must outlive every
// use of it.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "localvolume/zrvolumeidsource.h"
#include "login/zrauthtoken.h"
#include "login/zrloginmanager.h"
#include "query/zrquerysession.h"
#include "record/zrrecord.h"
#include "volume/zrlocalvolumeinfo.h"

class ZrDatabase;
class ZrLoginInfo;
class ZrTaskManager;

namespace zrtest {

// ---- Paths and records ----

// The record types and DsId settings every volume test and benchmark relies
// on: the datastore's types registered, the DsId manager at its defaults.
void prepareTypes();

ZrDsId volumeInfoPath();
ZrDsId loginInfoPath();

// The volume info of an existing volume with the id, the change ids it has
// reserved and the schema its database was made with.
ZrLocalVolumeInfo volumeInfo(int64_t vid, int64_t chidSaved, uint32_t schema);

using SeedRecords = std::vector<std::pair<ZrDsId, ZrRecord>>;

// Saves records into the database as it is (open, or a closed memory
// database). False at the first record not saved.
bool saveRecords(ZrDatabase& db, const SeedRecords& records);
// Writes records into a closed database; a persistent one is opened for it
// and closed again (a memory database takes them closed). False at the
// first record not saved.
bool seedRecords(ZrDatabase& db, bool persistent, const SeedRecords& records);

// ---- Seams ----

// Hands out the id it was given and counts the requests.
class FixedBootstrapChannel : public ZrVolumeIdSource {
 public:
  FixedBootstrapChannel(int32_t id, int* requests) : m_id(id), m_requests(requests) {}
  int32_t requestVolumeId() override;

 private:
  int32_t m_id;
  int* m_requests;
};

// The saved login as a plain datastore object named after the user.
class NamedLoginMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override;
};

// Thrown by the rig's process stopper in place of ending the process.
struct ProcessStopped {
  int exitCode;
};

// The user the rig's login manager holds a login for.
constexpr int32_t kRigUserId = 12;

// A volume over a database, wired to the doubles above.
struct VolumeRig {
  ZrLoginManager logins;
  std::vector<int> stopCodes;
  int bootstrapRequests = 0;
  std::unique_ptr<ZrLocalVolume> volume;

  // Makes the volume (not opened) over db. The tests run it without a
  // membership cache (cacheSizeKb 0); a benchmark passes the size a client
  // runs with.
  void build(std::unique_ptr<ZrDatabase> db, uint32_t id, bool server, uint32_t cacheSizeKb = 0);
  // The volume asks a FixedBootstrapChannel with id for its id.
  void bootstrapWith(int32_t id);
  // Builds and opens a client volume over an empty database in memory
  // whose volume info has reserved change ids up to reservedChids. False
  // when the database could not be seeded.
  bool openEmptyInMemory(uint32_t id, int64_t reservedChids);
};

// Routes a query's operations to the volume with one token.
class VolumeSession : public ZrQuerySession {
 public:
  VolumeSession(ZrLocalVolume& volume, ZrTaskManager* manager, ZrAuthToken token)
      : m_volume(volume), m_manager(manager), m_token(std::move(token)) {}
  ZrTaskManager* getCallbackTaskManager() const override { return m_manager; }
  int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) override;
  int32_t executeQuery(ZrQuery* query) override;
  int32_t executeQueryAsync(ZrQuery* query) override;
  int32_t openQuery(ZrQuery* query) override;
  void closeQuery(ZrQuery* query) override;
  void stopQuery(ZrQuery* query) override;

 private:
  ZrLocalVolume& m_volume;
  ZrTaskManager* m_manager;
  const ZrAuthToken m_token;
};

}  // namespace zrtest

// The local volume's saves against the bare puts of its database, on memory,
// Berkeley DB and SQLite, in one run. A client volume (configured id, a
// login held by a login manager of its own, the bucket's quota record in
// place) saves a typical file record: a file group with one version in
// "global_map" and two memberships ("vm"). A volume row makes kPaths saves,
// each a new record at a path of its own in one bucket that starts empty,
// so its figure is that of filling a bucket with kPaths files. The second
// kind of row saves the same with an open query over the bucket whose
// listener hears of every committed save (the file record and the bucket's
// quota record each save rewrites), and checks that it heard of each one.
//
// The bare rows put the database benchmarks' packed records through
// ZrDatabase::saveRecord, one commit each, with the settings of those rows;
// they run first and leave their rates behind, and each volume row shows its
// share of the bare rate of its backend as the counter "vs_bare". The goal
// is at least 0.3 for saves. All rates are wall-clock rates: the open
// query's listener runs on threads of its own, and its queue is drained
// before a row's clock stops. "record_bytes" is the stored size of one
// saved file record (the bare rows put records of about a third of it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "buf/zrdatablock.h"
#include "db/zrdatabase.h"
#include "db/zrmemdatabase.h"
#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrsavedloginrecordmaker.h"
#include "login/zrauthtoken.h"
#include "login/zrlogininfo.h"
#include "login/zrloginmanager.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "query/zrdatastoresession.h"
#include "query/zrquery.h"
#include "query/zrquerylistener.h"
#include "record/zrrecord.h"
#include "schema/zrdefaultrecordschemas.h"
#include "sqlite/zrsqlitedatabase.h"
#include "sqlite/zrxmlschemadata.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrlocalvolumeinfo.h"
#include "volume/zrresourcemetrics.h"
#include "zrdatastoreobjecttypes.h"
#include "zrdbbenchdata.h"

namespace {

constexpr char kScratchPrefix[] = "zr_volume_bench_";

// The bucket of the logged-in user, and the volume's id.
constexpr int32_t kBucket = 12;
constexpr int32_t kUserId = kBucket;
constexpr uint32_t kVolumeId = 7;
// The change ids the seeded volume info has reserved.
constexpr int64_t kSeededChidSaved = 1000;
// The saves of a volume row, each at a path of its own:
// /zr/12/7_<kFirstFileNumber + n>.
constexpr int kPaths = zrdbbench::kRecords;
constexpr int kFirstFileNumber = 100000;
// The folders every file record is a member of, and the vector it is in.
constexpr wchar_t kFolderA[] = L"/zr/12/7_1";
constexpr wchar_t kFolderB[] = L"/zr/12/7_2";
constexpr wchar_t kFilesVector[] = L"files";
constexpr int64_t kBaseFileSize = 4096;
// Live saves, delivered after each commit.
constexpr ZrQuery::NotifyMask kLiveSaves = ZrQuery::kNotifyLiveBatch;

enum class Backend { kMemory, kBdb, kSqlite };
constexpr int kBackends = 3;

// ---- Databases ----

std::unique_ptr<ZrDatabase> makeDatabase(Backend backend, const std::string& dir) {
  switch (backend) {
    case Backend::kMemory:
      return std::make_unique<ZrMemDatabase>();
    case Backend::kBdb: {
      auto db = zrdbbench::newBdbDatabase(dir);
      return db;
    }
    case Backend::kSqlite: {
      static const ZrXmlSchemaData s_schemas(ZrDefaultRecordSchemas::localVolumeDatabase());
      return std::make_unique<ZrSqliteDatabase>(ZrPath(zr::fromNarrow(dir)), s_schemas.schemaSet());
    }
  }
  return nullptr;
}

// The bare rows' last rates, saves per wall-clock second, by backend.
double s_bareRates[kBackends] = {};

double& bareRate(Backend backend) { return s_bareRates[static_cast<int>(backend)]; }

using WallClock = std::chrono::steady_clock;

double secondsSince(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

void BM_LocalVolumeBarePut(benchmark::State& state, Backend backend) {
  const zrdbbench::Records& r = zrdbbench::records();
  zrdbbench::ScratchDir dir(kScratchPrefix);
  std::unique_ptr<ZrDatabase> db = makeDatabase(backend, dir.path());
  db->open();
  int n = 0;
  const WallClock::time_point start = WallClock::now();
  for (auto _ : state) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(r.values[n].data()), r.values[n].size(), r.values[n].size(), false);
    if (db->saveRecord(r.paths[n], block, nullptr) != DBS_SUCCESS) {
      state.SkipWithError("put failed");
      break;
    }
    n = (n + 1) % zrdbbench::kRecords;
  }
  bareRate(backend) = double(state.iterations()) / secondsSince(start);
  state.SetItemsProcessed(state.iterations());
  db->close();
}

// ---- The volume ----

ZrDsId filePath(int n) { return ZrDsId(L"/zr/12/7_" + std::to_wstring(kFirstFileNumber + n)); }

ZrDsId quotaPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getQuotaDsId(path, kBucket);
  return path;
}

ZrDsId volumeInfoPath() {
  ZrDsId path;
  ZrDsIdManager::instance()->getVolInfoDsId(path);
  return path;
}

// A file group at the path: named, a member of two folders, with one
// version of the file in "global_map"; every field dirty, as a sync client
// builds it.
ZrRecord fileRecord(int n) {
  ZrDatastoreObject object;
  object.setDsId(filePath(n));
  object.setName(L"document-" + std::to_wstring(n) + L".txt");
  object.addMembership(kFilesVector, ZrDsId(kFolderA), uint32_t(n), false);
  object.addMembership(kFilesVector, ZrDsId(kFolderB), uint32_t(n), false);
  ZrRecord record = object.getRecord();
  record.setObjectTypePath(L"ZrFileGroup.ZrDatastoreObject", false);
  ZrRecord version;
  version.setObjectTypePath(L"ZrFileInfo", false);
  ZrRecordAccess::setInt64(version, "total_size", kBaseFileSize + n, ZrRecordAccess::kKeepFlags);
  ZrRecord map;
  map.getField("!7_1").setRecord(version, ZrRecordAccess::kKeepFlags);
  record.getField("global_map").setRecord(map, ZrRecordAccess::kKeepFlags);
  return record;
}

// The records a row saves, built once (a copy shares the packed bytes).
const std::vector<ZrRecord>& fileRecords() {
  static const std::vector<ZrRecord> s_records = [] {
    zrRegisterDatastoreObjectTypes();
    std::vector<ZrRecord> records;
    records.reserve(kPaths);
    for (int n = 0; n < kPaths; ++n) records.push_back(fileRecord(n));
    return records;
  }();
  return s_records;
}

ZrAuthToken owner() {
  ZrAuthToken token;
  token.setUserId(kUserId);
  token.setAgentName(L"sync");
  return token;
}

// The saved login as a plain datastore object named after the user.
class NamedLoginMaker : public ZrSavedLoginRecordMaker {
 public:
  std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) override {
    ZrDatastoreObject object;
    object.setName(login.getUserName());
    return std::make_unique<ZrRecord>(object.getRecord());
  }
};

// Thrown by the volume's process stopper in place of ending the process.
struct ProcessStopped {
  int exitCode;
};

// A client volume over a new database of the backend holding the volume
// info and the bucket's quota record; ok() tells whether it opened.
class VolumeRig {
 public:
  explicit VolumeRig(Backend backend) : m_dir(kScratchPrefix) {
    zrRegisterDatastoreObjectTypes();
    ZrDsIdManager::instance()->restoreDefaults();
    std::unique_ptr<ZrDatabase> db = makeDatabase(backend, m_dir.path());
    if (!seed(*db, backend != Backend::kMemory)) return;

    ZrLoginInfo login;
    login.setUserName(L"alice");
    login.setUserId(kUserId);
    m_logins.loginStatus(login, 0);
    m_volume = std::make_unique<ZrLocalVolume>();
    m_volume->setDatabase(std::move(db));
    m_volume->setVolumeId(kVolumeId);
    m_volume->setServer(false);
    m_volume->setLoginManager(&m_logins);
    m_volume->setSavedLoginRecordMaker(std::make_unique<NamedLoginMaker>());
    m_volume->setProcessStopper([](int code) { throw ProcessStopped{code}; });
    try {
      m_volume->open();
      m_open = true;
    } catch (const ProcessStopped&) {
    }
  }
  VolumeRig(const VolumeRig&) = delete;
  VolumeRig& operator=(const VolumeRig&) = delete;
  ~VolumeRig() {
    if (m_open) m_volume->close();
  }

  bool ok() const { return m_open; }
  ZrLocalVolume& volume() { return *m_volume; }

 private:
  // The records a volume of the bucket finds at open; a persistent database
  // is opened for it and closed again (a memory one takes them closed).
  static bool seed(ZrDatabase& db, bool persistent) {
    ZrLocalVolumeInfo info;
    info.setVolumeId(kVolumeId);
    info.setChidSaved(kSeededChidSaved);
    info.setSchema(ZrLocalVolume::kSchemaVersion);
    info.setDsId(volumeInfoPath());
    ZrResourceMetrics quota;
    quota.setDsId(quotaPath());
    if (persistent) db.open();
    const bool saved = db.saveRecord(volumeInfoPath(), info.getRecord(), nullptr) == DBS_SUCCESS &&
                       db.saveRecord(quotaPath(), quota.getRecord(), nullptr) == DBS_SUCCESS;
    if (persistent) db.close();
    return saved;
  }

  zrdbbench::ScratchDir m_dir;
  ZrLoginManager m_logins;
  std::unique_ptr<ZrLocalVolume> m_volume;
  bool m_open = false;
};

// Routes a query's operations to the volume with the owner's token.
class VolumeSession : public ZrDatastoreSession {
 public:
  VolumeSession(ZrLocalVolume& volume, ZrTaskManager* manager) : m_volume(volume), m_manager(manager) {}
  ZrTaskManager* getCallbackTaskManager() const override { return m_manager; }
  int32_t getQueryResultCount(ZrQuery* query, uint32_t* count) override {
    return m_volume.getQueryResultCount(m_token, query, count);
  }
  int32_t executeQuery(ZrQuery* query) override { return m_volume.executeQuery(m_token, query); }
  int32_t executeQueryAsync(ZrQuery* query) override { return m_volume.executeQueryAsync(m_token, query); }
  int32_t openQuery(ZrQuery* query) override { return m_volume.openQuery(m_token, query); }
  void closeQuery(ZrQuery* query) override { m_volume.closeQuery(m_token, query); }
  void stopQuery(ZrQuery* query) override { m_volume.stopQuery(m_token, query); }

 private:
  ZrLocalVolume& m_volume;
  ZrTaskManager* m_manager;
  const ZrAuthToken m_token = owner();
};

// Counts the updates it hears of: the file records, each path once (a
// path told twice counts as a repeat), and everything else. Its callbacks
// run one at a time; read the counts once its group has drained.
class CountingListener : public ZrQueryListener {
 public:
  using ZrQueryListener::handleUpdate;

  explicit CountingListener(ZrDatastoreSession* session) : ZrQueryListener(session), m_seen(kPaths, false) {}

  void handleUpdate(std::unique_ptr<ZrRecord> record, std::unique_ptr<ZrRecordChanges>, bool) override {
    const int n = fileNumberOf(*record);
    if (n < 0) {
      ++m_others;
    } else if (m_seen[n]) {
      ++m_repeats;
    } else {
      m_seen[n] = true;
      ++m_files;
    }
  }
  void handleError() override { ++m_errors; }

  int64_t files() const { return m_files; }
  int64_t repeats() const { return m_repeats; }
  int64_t others() const { return m_others; }
  int64_t errors() const { return m_errors; }

 private:
  // The n of a file record's path, or -1 for any other record.
  static int fileNumberOf(const ZrRecord& record) {
    static const std::wstring s_prefix = L"/zr/12/7_";
    bool found = false;
    const std::wstring path = ZrDatastoreObject::readDsIdIfPresent(record, found).getPath();
    if (!found || path.compare(0, s_prefix.size(), s_prefix) != 0) return -1;
    const std::wstring digits = path.substr(s_prefix.size());
    if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring::npos || digits.size() > 9) {
      return -1;
    }
    const int n = std::stoi(digits) - kFirstFileNumber;
    return n >= 0 && n < kPaths ? n : -1;
  }

  std::vector<bool> m_seen;
  int64_t m_files = 0;
  int64_t m_repeats = 0;
  int64_t m_others = 0;
  int64_t m_errors = 0;
};

// An open query over every datastore object of the bucket.
class Watcher {
 public:
  Watcher(ZrLocalVolume& volume, ZrTaskManager* pool)
      : m_session(volume, pool), m_listener(&m_session), m_query(&m_session) {
    m_query.setPath(ZrDsId(L"/zr/12"));
    m_query.setName(L"bench watcher");
    m_query.addTest(ZrObjectManager::instance().getFactory(L"ZrDatastoreObject").getObjectType(), nullptr);
    m_query.open(&m_listener, kLiveSaves, false);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() { m_query.close(); }

  // Waits until the listener has run every callback queued so far.
  void drain() { m_listener.getTaskGroup()->waitForAllTasks(); }
  const CountingListener& listener() const { return m_listener; }

 private:
  VolumeSession m_session;
  CountingListener m_listener;
  ZrQuery m_query;
};

// The saves of a row; false (the row marked) on the first failed save.
bool saveFiles(benchmark::State& state, ZrLocalVolume& volume) {
  const std::vector<ZrRecord>& records = fileRecords();
  const ZrAuthToken token = owner();
  size_t n = 0;
  for (auto _ : state) {
    if (n == records.size()) {
      state.SkipWithError("more saves than paths");
      return false;
    }
    ZrRecord record = records[n++];
    if (volume.saveRecord(token, record, 0) != ZrVolume::OK) {
      state.SkipWithError("save failed");
      return false;
    }
  }
  return true;
}

void report(benchmark::State& state, Backend backend, ZrLocalVolume& volume, double rate) {
  state.SetItemsProcessed(state.iterations());
  state.counters["saves/s"] = rate;
  if (bareRate(backend) > 0) state.counters["vs_bare"] = rate / bareRate(backend);
  ZrDataBlock stored;
  if (volume.getDatabase()->getRecord(filePath(0), stored, nullptr) == DBS_SUCCESS) {
    state.counters["record_bytes"] = double(stored.size());
  }
}

void BM_LocalVolumeSave(benchmark::State& state, Backend backend) {
  fileRecords();
  VolumeRig rig(backend);
  if (!rig.ok()) {
    state.SkipWithError("volume not opened");
    return;
  }
  const WallClock::time_point start = WallClock::now();
  if (!saveFiles(state, rig.volume())) return;
  report(state, backend, rig.volume(), double(state.iterations()) / secondsSince(start));
}

void BM_LocalVolumeSaveWithOpenQuery(benchmark::State& state, Backend backend) {
  fileRecords();
  ZrThreadTaskManager pool(L"VolumeBenchPool");
  pool.start();
  {
    VolumeRig rig(backend);
    if (!rig.ok()) {
      state.SkipWithError("volume not opened");
    } else {
      Watcher watcher(rig.volume(), &pool);
      const WallClock::time_point start = WallClock::now();
      if (saveFiles(state, rig.volume())) {
        watcher.drain();
        const double rate = double(state.iterations()) / secondsSince(start);
        const CountingListener& heard = watcher.listener();
        // Each save also rewrites the bucket's quota record, which the
        // query hears of too.
        const int64_t saves = int64_t(state.iterations());
        if (heard.files() != saves || heard.repeats() != 0 || heard.others() != saves || heard.errors() != 0) {
          state.SkipWithError("wrong update count");
        } else {
          report(state, backend, rig.volume(), rate);
          state.counters["heard"] = double(heard.files() + heard.others());
        }
      }
    }
  }
  pool.stop();
}

// The bare rows first: the volume rows read their rates.
BENCHMARK_CAPTURE(BM_LocalVolumeBarePut, memory, Backend::kMemory)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBarePut, bdb, Backend::kBdb)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeBarePut, sqlite, Backend::kSqlite)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, memory, Backend::kMemory)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, bdb, Backend::kBdb)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSave, sqlite, Backend::kSqlite)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, memory, Backend::kMemory)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, bdb, Backend::kBdb)->Iterations(kPaths)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalVolumeSaveWithOpenQuery, sqlite, Backend::kSqlite)->Iterations(kPaths)->UseRealTime();

}  // namespace

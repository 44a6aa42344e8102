// The Berkeley DB database (ZrBdbDatabase) against a bare Berkeley DB
// B-tree driven through Db/DbEnv directly, with the same environment flags,
// cache size, page size, keys and values, in the same run: puts and gets per
// second, and a query served by a secondary index over 10,000 records. The
// goal is that ZrBdbDatabase reaches at least half the bare B-tree's rate
// for puts and gets.

#include <benchmark/benchmark.h>
#include <db_cxx.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bdb/zrbdbdatabase.h"
#include "bdb/zrbdbenv.h"
#include "bdb/zrbdbkeycodec.h"
#include "buf/zrdatablock.h"
#include "dsid/zrdsid.h"
#include "query/zrquery.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "zrdbbenchdata.h"

namespace bdb_bench {
namespace {

using zrdbbench::kRecords;

using zrdbbench::kBdbCacheBytes;
using zrdbbench::kBdbPageBytes;

// The shared records with the primary keys' bytes.
struct Data {
  // The first two members refer to the shared records, which must outlive this object; only the
  // encoded keys are stored here. Index n means the same record in all three.
  const std::vector<ZrDsId>& paths;
  const std::vector<std::vector<uint8_t>>& values;
  std::vector<std::string> keys;
};

const Data& data() {
  // Built once, on the first call. Each row gets here before its timed loop starts, so encoding
  // the keys never counts as put or get time.
  static const Data s_data = [] {
    const zrdbbench::Records& r = zrdbbench::records();
    Data d{r.paths, r.values, {}};
    for (const ZrDsId& path : r.paths) d.keys.push_back(ZrBdbKeyCodec::encodePath(path));
    return d;
  }();
  return s_data;
}

// ---- ZrBdbDatabase ----

std::unique_ptr<ZrBdbDatabase> openDatabase(const std::string& dir, bool indexed) {
  auto db = zrdbbench::newBdbDatabase(dir);
  // The index is added before open() and before any record is saved, so the filling runs with it
  // in place.
  if (indexed) db->addIndex(11, L"index_temp_mon.db");
  db->open();
  return db;
}

void fill(ZrBdbDatabase& db) {
  const Data& d = data();
  for (int n = 0; n < kRecords; ++n) {
    ZrDataBlock block;
    // The cast drops const only to fit the parameter. These bytes are shared by the rows, so a
    // write through the block would change what later rows store.
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db.saveRecord(d.paths[n], block, nullptr) != DBS_SUCCESS) {
      std::fprintf(stderr, "filling the benchmark database failed\n");
      std::abort();
    }
  }
}

void BM_ZrBdbDatabasePut(benchmark::State& state) {
  const Data& d = data();
  // Declared before the database, so the database object is destroyed first and its directory
  // after it.
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path(), false);
  int n = 0;
  for (auto _ : state) {
    ZrDataBlock block;
    block.attach(const_cast<uint8_t*>(d.values[n].data()), d.values[n].size(), d.values[n].size(), false);
    if (db->saveRecord(d.paths[n], block, nullptr) != DBS_SUCCESS) state.SkipWithError("put failed");
    // The first kRecords puts insert; after the wrap to 0, later ones save the same values again
    // under existing keys.
    n = (n + 1) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
  db->close();
}
BENCHMARK(BM_ZrBdbDatabasePut);

void BM_ZrBdbDatabaseGet(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path(), false);
  fill(*db);
  int n = 0;
  for (auto _ : state) {
    ZrDataBlock block;
    if (db->getRecord(d.paths[n], block, nullptr) != DBS_SUCCESS) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(block.size());
    // Steps through the records by a fixed stride, modulo kRecords. It reaches every record only
    // if the stride and kRecords share no factor. BM_BareBtreeGet uses the same sequence, which
    // keeps the two rows comparable.
    n = (n + zrdbbench::kGetStride) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
  db->close();
}
BENCHMARK(BM_ZrBdbDatabaseGet);

// mon_tmp equal true: half of the 10,000 records, through the field index.
void BM_ZrBdbDatabaseIndexedQuery(benchmark::State& state) {
  zrtest::TempDir dir;
  auto db = openDatabase(dir.path(), true);
  fill(*db);
  int64_t delivered = 0;
  for (auto _ : state) {
    // Query and listener are new in each iteration, so the count starts afresh and building them
    // is part of the measured time.
    auto query = zrdbbench::monitoredQuery();
    zrdbbench::CountingListener listener;
    const ZrDatabaseStatus status = db->executeQuery(query.get(), &listener);
    if (status != DBS_SUCCESS || listener.count != zrdbbench::kMonitoredRecords || listener.wrong != 0) {
      state.SkipWithError("wrong result count");
    }
    delivered += listener.count;
  }
  // Items here are delivered records, not queries: 10 queries of 5,000 records give 50,000 items.
  // The queries/s counter holds the query rate.
  state.SetItemsProcessed(delivered);
  state.counters["queries/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  db->close();
}
BENCHMARK(BM_ZrBdbDatabaseIndexedQuery)->Unit(benchmark::kMillisecond);

// ---- The bare B-tree ----

class BareBtree {
 public:
  // With DB_CXX_NO_EXCEPTIONS, Berkeley DB reports errors as return codes, which put() and get()
  // pass on.
  explicit BareBtree(const std::string& dir) : m_env(DB_CXX_NO_EXCEPTIONS) {
    m_env.set_cachesize(0, uint32_t(kBdbCacheBytes), 1);
    // A commit writes its log records but does not wait for them to be flushed to disk.
    m_env.set_flags(DB_TXN_WRITE_NOSYNC, 1);
    m_env.log_set_config(DB_LOG_AUTO_REMOVE, 1);
    m_env.open(dir.c_str(), ZrBdbEnv::kBaseOpenFlags | ZrBdbEnv::kFlagPrivate | ZrBdbEnv::kFlagInitLock, 0);
    m_db = std::make_unique<Db>(&m_env, DB_CXX_NO_EXCEPTIONS);
    m_db->set_pagesize(kBdbPageBytes);
    // DB_AUTO_COMMIT makes the open transactional, so each put() with a null transaction commits
    // on its own. Page size has to be set before this call, as it is fixed when the database is
    // created.
    m_db->open(nullptr, "bare.db", "bare.db", DB_BTREE, DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0664);
  }
  ~BareBtree() {
    // The Db handle has to be closed before its environment, so it is closed and destroyed here
    // explicitly, ahead of m_env.
    m_db->close(0);
    m_db.reset();
    m_env.close(0);
  }
  int put(const std::string& keyBytes, const std::vector<uint8_t>& value) {
    Dbt key(const_cast<char*>(keyBytes.data()), uint32_t(keyBytes.size()));
    Dbt data(const_cast<uint8_t*>(value.data()), uint32_t(value.size()));
    return m_db->put(nullptr, &key, &data, 0);
  }
  int get(const std::string& keyBytes, std::vector<uint8_t>& out) {
    Dbt key(const_cast<char*>(keyBytes.data()), uint32_t(keyBytes.size()));
    Dbt data;
    // A handle opened with DB_THREAD needs the caller to say who owns the returned memory. Here
    // Berkeley DB allocates the value with malloc and get() frees it after copying.
    data.set_flags(DB_DBT_MALLOC);
    const int rc = m_db->get(nullptr, &key, &data, 0);
    // On any other result, such as a key not found, out keeps its earlier contents.
    if (rc == 0) {
      out.assign(static_cast<uint8_t*>(data.get_data()), static_cast<uint8_t*>(data.get_data()) + data.get_size());
      free(data.get_data());
    }
    return rc;
  }

 private:
  DbEnv m_env;
  std::unique_ptr<Db> m_db;
};

void BM_BareBtreePut(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  BareBtree db(dir.path());
  int n = 0;
  for (auto _ : state) {
    if (db.put(d.keys[n], d.values[n]) != 0) state.SkipWithError("put failed");
    n = (n + 1) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBtreePut);

void BM_BareBtreeGet(benchmark::State& state) {
  const Data& d = data();
  zrtest::TempDir dir;
  BareBtree db(dir.path());
  for (int n = 0; n < kRecords; ++n) db.put(d.keys[n], d.values[n]);
  int n = 0;
  // Kept outside the loop so that its capacity is reused from one get to the next.
  std::vector<uint8_t> value;
  for (auto _ : state) {
    if (db.get(d.keys[n], value) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(value.data());
    n = (n + zrdbbench::kGetStride) % kRecords;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBtreeGet);

}  // namespace
}  // namespace bdb_bench

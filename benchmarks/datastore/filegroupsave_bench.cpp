// What the saves of a file group cost in the work done on the group's record
// beside storing it, against the record codec's own cost for the same group.
//
// For groups of 10, 100 and 1000 versions (one chain of one volume, each
// version with its sizes, storage key and class, times and previous key),
// the rows measure one save's worth of:
// - BM_FileGroupSave_Codec: packing the group's record and parsing it back
//   with validation (the encode and decode every stored save pays);
// - BM_FileGroupSave_Replication: the record of a conflict copy holding one
//   version of the group;
// - BM_FileGroupSave_Pruning: the filter of an incoming copy against the
//   pruned counters, a pruning pass that prunes one version (with its prune
//   history; the version at most 50 deep in the chain), and the client's
//   localizing pass;
// - BM_FileGroupSave_Conflicts: conflict resolution of a save that brings
//   another computer's competing head (branched off into a conflict copy).
// Every callback row works on a fresh copy of the record, as the volume
// does. When the process ends the summary prints each row's median time per
// save and its ratio to the codec row of the same size (goal: at most 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfilegroupreplication.h"
#include "filegroup/zrfileinfo.h"
#include "filegroup/zrfilekey.h"
#include "filegroup/zrprunecheck.h"
#include "filegroup/zrversionexcision.h"
#include "filegroup/zrversionpruning.h"
#include "object/zrrecordaccess.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "util/zrclock.h"
#include "zrbenchsummary.h"
#include "zrdatastoreobjecttypes.h"

namespace {

constexpr uint32_t kOwnVolume = 7;
constexpr uint32_t kOtherVolume = 9;
constexpr int64_t kVersionBytes = 1 << 20;
constexpr char kNanosPerSave[] = "ns/save";
// Pruning marks every ancestor of a pruned version, and stops a walk of
// more than 100 as a cycle.
constexpr int64_t kDeepestPrunedVersion = 50;

ZrBenchSummary& saveSummary() {
  static ZrBenchSummary s_summary("File group saves: callbacks against the record codec");
  return s_summary;
}

std::wstring ownKey(int64_t counter) { return formatFileKey(kOwnVolume, static_cast<uint64_t>(counter)); }

// The stored group of versions versions, its head the last; the versions
// carry what uploaded versions carry.
ZrRecord storedGroup(int64_t versions) {
  zrRegisterDatastoreObjectTypes();
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/7_4242"));
  group.setName(L"report.doc");
  for (int64_t i = 1; i <= versions; ++i) {
    ZrFileInfo version;
    version.setTotalSize(kVersionBytes + i);
    version.setLocalSize(kVersionBytes + i);
    version.setPresentOnServer(true);
    version.setLastModified(1'700'000'000 + i);
    version.setTimeAdded(1'700'000'000'000 + i);
    version.setStorageKey(L"file:///srv/files/12/7_4242/" + std::to_wstring(i));
    version.setStorageClass(L"standard");
    if (i > 1) version.setPreviousKey(ownKey(i - 1));
    group.getGlobalMap()[ownKey(i)] = version;
  }
  group.setLastKey(ownKey(versions));
  ZrRecord record = group.getRecord();
  ZrRecordAccess::setString(record, "last_key", ownKey(versions),
                            ZrRecordField::kLocal | ZrRecordField::kManuallyResolved);
  return record;
}

// The stored group with another computer's edit of the version before the
// head: a competing head.
ZrRecord competingSave(const ZrRecord& stored, int64_t versions) {
  ZrRecord saved(stored);
  ZrRecord map(ZrRecord::kUnbound);
  ZrRecordField field = saved.getField("global_map");
  field.bindRecord(map);
  ZrRecord head(ZrRecord::kUnbound);
  map.lookupField(zr::toNarrow(ownKey(versions)).c_str()).getRecord(head);
  ZrRecord edit(head);
  ZrRecordAccess::setString(edit, "previous_key", ownKey(versions > 1 ? versions - 1 : 1), ZrRecordAccess::kKeepFlags);
  map.getField(zr::toNarrow(formatFileKey(kOtherVolume, 1)).c_str()).setRecord(edit, ZrRecordAccess::kKeepFlags);
  return saved;
}

// Prunes the one version it is given.
class OneVersionCheck : public ZrPruneCheck {
 public:
  explicit OneVersionCheck(std::wstring key) : m_key(std::move(key)) {}
  bool shouldPrune(const ZrRecord& /*group*/, const std::wstring& key) override { return key == m_key; }

 private:
  std::wstring m_key;
};

std::shared_ptr<ZrContigBuf> bufferOf(const ZrContigBuf& from) {
  auto buffer = std::make_shared<ZrContigBuf>();
  buffer->reallocate(from.size());
  buffer->appendBytes(from.data(), from.size());
  return buffer;
}

// Times body over the benchmark's iterations and reports ns per save.
template <class Body>
void runRow(benchmark::State& state, const char* row, Body&& body) {
  const int64_t versions = state.range(0);
  const std::string name = std::string(row) + "/" + std::to_string(versions);
  const std::string codec = "codec/" + std::to_string(versions);
  const ZrClock::TimePoint start = ZrClock::real().now();
  for (auto _ : state) body();
  const double nanos = std::chrono::duration<double, std::nano>(ZrClock::real().now() - start).count() /
                       static_cast<double>(state.iterations());
  saveSummary().record(name, kNanosPerSave, nanos, name == codec ? std::string() : codec, 0);
  state.counters[kNanosPerSave] = nanos;
}

void BM_FileGroupSave_Codec(benchmark::State& state) {
  const ZrRecord stored = storedGroup(state.range(0));
  runRow(state, "codec", [&] {
    ZrRecord copy(stored);
    copy.pack();
    ZrRecord parsed(ZrRecord::kUnbound);
    parsed.parse(true, bufferOf(*copy.buffer()));
    benchmark::DoNotOptimize(parsed.root());
  });
}

void BM_FileGroupSave_Replication(benchmark::State& state) {
  const ZrRecord stored = storedGroup(state.range(0));
  const ZrFileGroup::KeySet selected{ownKey(state.range(0))};
  runRow(state, "replication", [&] {
    ZrRecord copy = replicateFileGroupRecord(stored, selected);
    benchmark::DoNotOptimize(copy.root());
  });
}

void BM_FileGroupSave_Pruning(benchmark::State& state) {
  const int64_t versions = state.range(0);
  ZrRecord stored = storedGroup(versions);
  ZrRecord pruned;
  recordPrunedVersion(pruned, kOtherVolume, 1);
  const ZrRecord incoming = competingSave(stored, versions);
  // A version with fewer ancestors than the walk that marks them allows.
  const std::wstring victim = ownKey(std::min<int64_t>(versions / 2, kDeepestPrunedVersion));
  runRow(state, "pruning", [&] {
    ZrRecord saved(incoming);
    filterPrunedVersions(stored, saved, pruned);
    OneVersionCheck check(victim);
    ZrRecord counters(pruned);
    pruneObsoleteVersions(saved, check, ZrDeletionScheduler(), counters, /*keepHistory=*/true);
    localizeObsoleteVersions(saved);
    benchmark::DoNotOptimize(saved.root());
  });
}

void BM_FileGroupSave_Conflicts(benchmark::State& state) {
  const int64_t versions = state.range(0);
  const ZrRecord stored = storedGroup(versions);
  const ZrRecord incoming = competingSave(stored, versions);
  runRow(state, "conflicts", [&] {
    ZrRecord saved(incoming);
    ZrRecord branch;
    std::wstring key;
    ZrFileGroup::resolveConflicts(saved, stored, branch, key);
    benchmark::DoNotOptimize(branch.root());
  });
}

}  // namespace

BENCHMARK(BM_FileGroupSave_Codec)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FileGroupSave_Replication)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FileGroupSave_Pruning)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_FileGroupSave_Conflicts)->Arg(10)->Arg(100)->Arg(1000);

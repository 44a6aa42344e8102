// What building a folder's children as folder records costs against the
// record codec's own work for the same fields.
//
// A folder with 1,000 children: each child is a sub-folder, whose parent
// link is a "filefolder" membership it holds. The rows build and pack all
// 1,000 child records, in one of two ways:
// - BM_FolderChildren_Codec: the record codec alone: each record is built
//   field by field (nested records too) from the fields, values and flags a
//   child folder's save writes, with the child's own id and name, and
//   packed;
// - BM_FolderChildren_Records: through ZrFolder: a new folder object with
//   its id and name, made a child with addChild, saved into a new record
//   (the exchange of every field) and packed.
// When the process ends the summary prints each row's median time for the
// 1,000 children and the records row's ratio to the codec row (goal: at
// most 2).
//
//   taskset -c 4,5 zr_kingfisher_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "folder/zrfolder.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "util/zrclock.h"
#include "zrbenchsummary.h"
#include "zrkingfisherobjecttypes.h"

namespace folderrecord_bench {
namespace {

constexpr int kChildren = 1000;
constexpr char kMicrosPerFolder[] = "us/1000 children";
constexpr wchar_t kParent[] = L"/zr/12/7_1";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("Folder children: folder records against the record codec");
  return s_summary;
}

std::wstring childPath(int i) { return L"/zr/12/7_" + std::to_wstring(1000 + i); }
std::wstring childName(int i) { return L"Folder " + std::to_wstring(i); }

// One field of a record as the codec builds it: a value, or a nested record
// of a type with fields of its own.
struct FieldNode {
  std::string name;
  uint8_t flags = 0;
  ZrValue value;
  bool nested = false;
  std::wstring typePath;
  std::vector<FieldNode> fields;
};

std::vector<FieldNode> fieldsOf(const ZrRecord& record) {
  std::vector<FieldNode> nodes;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    const ZrRecordField& field = it.field();
    FieldNode node;
    node.name = field.getName();
    node.flags = field.getFlags();
    if (field.getType() == ZrValue::kRecord) {
      ZrRecord sub;
      field.getRecord(sub);
      node.nested = true;
      node.typePath = sub.getObjectTypePath();
      node.fields = fieldsOf(sub);
    } else {
      field.getValue(node.value);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void build(ZrRecord& record, const std::vector<FieldNode>& nodes) {
  for (const FieldNode& node : nodes) {
    if (!node.nested) {
      record.getField(node.name.c_str()).setValue(node.value, node.flags);
      continue;
    }
    ZrRecord sub;
    sub.setObjectTypePath(node.typePath, true);
    build(sub, node.fields);
    record.getField(node.name.c_str()).setRecord(sub, node.flags);
  }
}

// A child folder as its save writes it.
ZrRecord childRecord(int i) {
  ZrFolder parent;
  parent.setDsId(ZrDsId(kParent));
  ZrFolder child;
  child.setDsId(ZrDsId(childPath(i)));
  child.setName(childName(i));
  parent.addChild(child);
  ZrRecord record;
  child.save(record);
  return record;
}

template <class Body>
void runRow(benchmark::State& state, const char* row, Body&& body) {
  const ZrClock::TimePoint start = ZrClock::real().now();
  for (auto _ : state) body();
  const double micros = std::chrono::duration<double, std::micro>(ZrClock::real().now() - start).count() /
                        static_cast<double>(state.iterations());
  summary().record(row, kMicrosPerFolder, micros, row == std::string("codec") ? std::string() : "codec", 0);
  state.counters[kMicrosPerFolder] = micros;
}

void BM_FolderChildren_Codec(benchmark::State& state) {
  zrRegisterKingfisherObjectTypes();
  const ZrRecord sample = childRecord(0);
  const std::wstring typePath = sample.getObjectTypePath();
  const std::vector<FieldNode> fields = fieldsOf(sample);
  std::vector<ZrDsId> paths;
  std::vector<std::wstring> names;
  for (int i = 0; i < kChildren; ++i) {
    paths.emplace_back(childPath(i));
    names.push_back(childName(i));
  }
  runRow(state, "codec", [&] {
    for (int i = 0; i < kChildren; ++i) {
      ZrRecord record;
      record.setObjectTypePath(typePath, false);
      build(record, fields);
      ZrRecordAccess::setPath(record, "p", paths[i], ZrRecordAccess::kKeepFlags);
      ZrRecordAccess::setString(record, "dn", names[i], ZrRecordAccess::kKeepFlags);
      record.pack();
      benchmark::DoNotOptimize(record.buffer());
    }
  });
}

void BM_FolderChildren_Records(benchmark::State& state) {
  zrRegisterKingfisherObjectTypes();
  ZrFolder parent;
  parent.setDsId(ZrDsId(kParent));
  std::vector<ZrDsId> paths;
  std::vector<std::wstring> names;
  for (int i = 0; i < kChildren; ++i) {
    paths.emplace_back(childPath(i));
    names.push_back(childName(i));
  }
  runRow(state, "records", [&] {
    for (int i = 0; i < kChildren; ++i) {
      ZrFolder child;
      child.setDsId(paths[i]);
      child.setName(names[i]);
      parent.addChild(child);
      ZrRecord record;
      child.save(record);
      record.pack();
      benchmark::DoNotOptimize(record.buffer());
    }
  });
}

}  // namespace
}  // namespace folderrecord_bench

BENCHMARK(folderrecord_bench::BM_FolderChildren_Codec)->Unit(benchmark::kMillisecond);
BENCHMARK(folderrecord_bench::BM_FolderChildren_Records)->Unit(benchmark::kMillisecond);

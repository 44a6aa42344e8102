// Records against protobuf, like with like, on one sample object of 16
// fields: text, a path, unsigned and signed integers of several widths
// (one negative), booleans, a 20-byte binary and a sub-record of three fields.
//
// Both sides start from and end in the application's own values (wide text,
// ZrPath), so protobuf pays the same UTF-8 conversions the record pays:
//   Build+pack        vs build + SerializeToString          (goal: within 2x)
//   Parse+validate    vs ParseFromString                    (goal: no slower)
//   Parse+validate+read every field vs parse + read every field
// Each iteration starts from nothing: a new record or message, a new buffer
// holding a copy of the bytes for the record (protobuf copies them into its
// message too).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "record_bench.pb.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace record_bench {
namespace {

// Writes and reads one sample object through ZrRecord and through protobuf and times both. A
// single static sample feeds buildRecord and buildProto, and readRecord and readProto turn the
// resulting bytes back into a Readback, which roundTripsHold compares with the sample. The build
// benchmarks make that comparison before their timed loop and skip their row if it fails. The
// parse benchmarks pack or serialize once ahead of the loop and then parse those same bytes in
// each iteration.
constexpr uint8_t kDigest[20] = {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D, 0x32, 0x55,
                                 0xBF, 0xEF, 0x95, 0x60, 0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09};

// The application's values, shared by both sides.
struct Sample {
  std::wstring name = L"Quarterly report (final).docx";
  std::wstring owner = L"someone@example.org";
  uint64_t id = 0x0001000200030004ull;
  uint64_t parentId = 77000;
  // 5 * 2^30, more than 32 bits can hold, so a side that cut the size to 32 bits would fail the
  // comparison.
  uint64_t size = 5'368'709'120ull;
  uint32_t version = 42;
  uint16_t kind = 3;
  int64_t offset = -1234567;
  int32_t delta = 70000;
  int16_t bias = 200;
  bool isFolder = false;
  bool deleted = true;
  bool hidden = true;
  ZrPath path{L"/Documents/Reports/2024/Quarterly report (final).docx"};
  // The length is passed because kDigest has no terminating zero; built from the pointer alone,
  // the string would read past the 20 bytes.
  std::string digest{reinterpret_cast<const char*>(kDigest), sizeof kDigest};
  int64_t created = 1'700'000'000'000ll;
  int64_t modified = 1'700'000'123'456ll;
  std::wstring etag = L"W/\"5f3c-1a2b\"";
};

// The sample is constructed on the first call. Each benchmark gets here, directly or through a
// helper, before its loop starts, so the construction is not timed.
const Sample& sample() {
  static const Sample s;
  return s;
}

// What a reader gets back; compared with the sample once before timing.
struct Readback {
  std::wstring name, owner, etag;
  uint64_t id = 0, parentId = 0, size = 0;
  uint32_t version = 0;
  uint16_t kind = 0;
  int64_t offset = 0, created = 0, modified = 0;
  int32_t delta = 0;
  int16_t bias = 0;
  // These defaults are the opposite of the sample's values, and the numbers above start at 0 where
  // the sample has none, so a value that is never read back makes matches fail instead of agreeing
  // by chance.
  bool isFolder = true, deleted = false, hidden = false;
  ZrPath path;
  std::string digest;

  // Compares 18 values: the 15 top-level ones and the three of the sub-record. Paths are compared
  // by their text. A field added to Sample needs a line here as well as in both builders and both
  // readers, or its loss goes unnoticed.
  bool matches(const Sample& s) const {
    return name == s.name && owner == s.owner && etag == s.etag && id == s.id && parentId == s.parentId &&
           size == s.size && version == s.version && kind == s.kind && offset == s.offset && created == s.created &&
           modified == s.modified && delta == s.delta && bias == s.bias && isFolder == s.isFolder &&
           deleted == s.deleted && hidden == s.hidden && path.getPath() == s.path.getPath() && digest == s.digest;
  }
};

// ------------------------------------------------------------------ record

void buildRecord(const Sample& s, ZrRecord& r) {
  r.setObjectTypePath(L"ZrFile.ZrDatastoreObject", false);
  r.getField("name").setString(s.name, 0);
  r.getField("owner").setString(s.owner, 0);
  r.getField("id").setUInt64(s.id);
  r.getField("parentId").setUInt64(s.parentId);
  r.getField("size").setUInt64(s.size);
  r.getField("version").setUInt32(s.version, 0);
  r.getField("kind").setUInt16(s.kind, 0);
  r.getField("offset").setInt64(s.offset, 0);
  r.getField("delta").setInt32(s.delta, 0);
  r.getField("bias").setInt16(s.bias);
  r.getField("isFolder").setBool(s.isFolder, 0);
  r.getField("deleted").setBool(s.deleted, 0);
  r.getField("hidden").setBool(s.hidden, 0);
  r.getField("path").setPath(s.path, 0);
  r.getField("digest").setValue(ZrValue(s.digest.data(), uint32_t(s.digest.size())), 0);
  ZrRecordField attrs = r.getField("attrs");
  attrs.makeRecord(4);
  // sub starts unbound and is bound to the attrs field, so the three values set through it end up
  // in r; nothing copies sub back afterwards.
  ZrRecord sub(ZrRecord::kUnbound);
  attrs.bindRecord(sub);
  sub.setObjectTypePath(L"ZrAttributes", false);
  sub.getField("created").setInt64(s.created, 0);
  sub.getField("modified").setInt64(s.modified, 0);
  sub.getField("etag").setString(s.etag, 0);
}

// Allocates and copies on each call, which is why the parse benchmarks call it inside their loops.
// The size is narrowed to 32 bits, so the bytes must stay below 4 GiB.
std::shared_ptr<ZrContigBuf> bufferOf(const std::string& bytes) {
  auto buf = std::make_shared<ZrContigBuf>();
  buf->reallocate(uint32_t(bytes.size()));
  buf->appendBytes(bytes.data(), uint32_t(bytes.size()));
  return buf;
}

std::string packedRecord() {
  ZrRecord r;
  buildRecord(sample(), r);
  r.pack();
  const auto buf = r.buffer();
  // Copied by length, since packed bytes may contain zeros; the string stays valid after r is
  // gone.
  return std::string(reinterpret_cast<const char*>(buf->data()), buf->size());
}

// Expects a freshly made Readback, so that a value missing from the record shows as a default when
// compared.
void readRecord(const ZrRecord& r, Readback& out) {
  r.lookupField("name").getString(out.name);
  r.lookupField("owner").getString(out.owner);
  r.lookupField("id").getUInt64(out.id);
  r.lookupField("parentId").getUInt64(out.parentId);
  r.lookupField("size").getUInt64(out.size);
  r.lookupField("version").getUInt32(out.version);
  r.lookupField("kind").getUInt16(out.kind);
  r.lookupField("offset").getInt64(out.offset);
  r.lookupField("delta").getInt32(out.delta);
  r.lookupField("bias").getInt16(out.bias);
  r.lookupField("isFolder").getBool(out.isFolder);
  r.lookupField("deleted").getBool(out.deleted);
  r.lookupField("hidden").getBool(out.hidden);
  r.lookupField("path").getPath(out.path);
  ZrValue digest;
  if (r.lookupField("digest").getValue(digest)) {
    const uint8_t* bytes;
    uint32_t length;
    digest.getBinary(bytes, length);
    // The copy is made while digest is still in scope, because the pointer was obtained from it.
    out.digest.assign(reinterpret_cast<const char*>(bytes), length);
  }
  ZrRecord sub(ZrRecord::kUnbound);
  if (r.lookupField("attrs").getRecord(sub)) {
    sub.lookupField("created").getInt64(out.created);
    sub.lookupField("modified").getInt64(out.modified);
    sub.lookupField("etag").getString(out.etag);
  }
}

// ---------------------------------------------------------------- protobuf

void buildProto(const Sample& s, zrbench::BenchObject& m) {
  m.set_name(zr::wstringToUtf8String(s.name));
  m.set_owner(zr::wstringToUtf8String(s.owner));
  m.set_id(s.id);
  m.set_parent_id(s.parentId);
  m.set_size(s.size);
  m.set_version(s.version);
  m.set_kind(s.kind);
  m.set_offset(s.offset);
  m.set_delta(s.delta);
  m.set_bias(s.bias);
  m.set_is_folder(s.isFolder);
  m.set_deleted(s.deleted);
  m.set_hidden(s.hidden);
  m.set_path(zr::wstringToUtf8String(s.path.getPath()));
  m.set_digest(s.digest);
  // mutable_attrs creates the sub-message on first use and m keeps ownership, so the pointer must
  // not be deleted or used after m.
  zrbench::BenchAttributes* a = m.mutable_attrs();
  a->set_created(s.created);
  a->set_modified(s.modified);
  a->set_etag(zr::wstringToUtf8String(s.etag));
}

std::string serializedProto() {
  zrbench::BenchObject m;
  buildProto(sample(), m);
  std::string bytes;
  m.SerializeToString(&bytes);
  return bytes;
}

void readProto(const zrbench::BenchObject& m, Readback& out) {
  out.name = zr::utf8ToWide(m.name());
  out.owner = zr::utf8ToWide(m.owner());
  out.id = m.id();
  out.parentId = m.parent_id();
  out.size = m.size();
  out.version = m.version();
  // Protobuf has no 16-bit integers, so kind and bias travel in a wider type and are narrowed
  // here; the sample's 3 and 200 both fit.
  out.kind = uint16_t(m.kind());
  out.offset = m.offset();
  out.delta = m.delta();
  out.bias = int16_t(m.bias());
  out.isFolder = m.is_folder();
  out.deleted = m.deleted();
  out.hidden = m.hidden();
  out.path = ZrPath(zr::utf8ToWide(m.path()), L'/');
  out.digest = m.digest();
  // A reference into m, not a copy. Had attrs been absent, it would refer to the default instance,
  // whose zeros and empty text fail the comparison.
  const zrbench::BenchAttributes& a = m.attrs();
  out.created = a.created();
  out.modified = a.modified();
  out.etag = zr::utf8ToWide(a.etag());
}

// Both formats must carry every value back unchanged, or the figures mean nothing.
bool roundTripsHold() {
  Readback fromRecord;
  ZrRecord r(ZrRecord::kUnbound);
  r.parse(true, bufferOf(packedRecord()));
  readRecord(r, fromRecord);
  Readback fromProto;
  zrbench::BenchObject m;
  if (!m.ParseFromString(serializedProto())) return false;
  readProto(m, fromProto);
  return fromRecord.matches(sample()) && fromProto.matches(sample());
}

// Call it after the loop, when the iteration count is final. The counter holds the size of one
// object, while the throughput uses the total: 300 bytes over 1000 iterations count as 300,000
// processed.
void reportSize(benchmark::State& state, size_t bytes) {
  state.counters["bytes"] = double(bytes);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// ------------------------------------------------------------- benchmarks

void BM_RecordBuildPack(benchmark::State& state) {
  // SkipWithError does not leave the function by itself, so the return is needed; it returns void,
  // which lets it stand in the return statement.
  if (!roundTripsHold()) return state.SkipWithError("round trip lost values");
  const Sample& s = sample();
  for (auto _ : state) {
    // Constructed inside the loop, so its destruction is timed too.
    ZrRecord r;
    buildRecord(s, r);
    r.pack();
    benchmark::DoNotOptimize(r.buffer()->data());
  }
  // Packs once more outside the timing; the sample never changes, so the size is that of the timed
  // records.
  reportSize(state, packedRecord().size());
}
BENCHMARK(BM_RecordBuildPack);

void BM_ProtoBuildSerialize(benchmark::State& state) {
  if (!roundTripsHold()) return state.SkipWithError("round trip lost values");
  const Sample& s = sample();
  for (auto _ : state) {
    zrbench::BenchObject m;
    buildProto(s, m);
    // A new string each time, so that growing the output buffer is part of the figure.
    std::string bytes;
    m.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  reportSize(state, serializedProto().size());
}
BENCHMARK(BM_ProtoBuildSerialize);

void BM_RecordParseValidate(benchmark::State& state) {
  const std::string bytes = packedRecord();
  for (auto _ : state) {
    ZrRecord r(ZrRecord::kUnbound);
    r.parse(true, bufferOf(bytes));
    benchmark::DoNotOptimize(r.root());
  }
  reportSize(state, bytes.size());
}
BENCHMARK(BM_RecordParseValidate);

void BM_ProtoParse(benchmark::State& state) {
  const std::string bytes = serializedProto();
  for (auto _ : state) {
    zrbench::BenchObject m;
    const bool ok = m.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  reportSize(state, bytes.size());
}
BENCHMARK(BM_ProtoParse);

// The difference between this row and BM_RecordParseValidate is roughly the cost of reading the
// fields.
void BM_RecordParseValidateReadAll(benchmark::State& state) {
  const std::string bytes = packedRecord();
  for (auto _ : state) {
    ZrRecord r(ZrRecord::kUnbound);
    r.parse(true, bufferOf(bytes));
    Readback out;
    readRecord(r, out);
    // Makes the compiler treat the whole Readback as used, so the field reads cannot be dropped as
    // dead stores.
    benchmark::DoNotOptimize(out);
  }
  reportSize(state, bytes.size());
}
BENCHMARK(BM_RecordParseValidateReadAll);

void BM_ProtoParseReadAll(benchmark::State& state) {
  const std::string bytes = serializedProto();
  for (auto _ : state) {
    zrbench::BenchObject m;
    const bool ok = m.ParseFromString(bytes);
    // Made anew in each iteration, as on the record side, so both pay for allocating the strings
    // and the path.
    Readback out;
    readProto(m, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  reportSize(state, bytes.size());
}
BENCHMARK(BM_ProtoParseReadAll);

}  // namespace
}  // namespace record_bench

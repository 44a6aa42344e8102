// Reading a photo's EXIF data from its record against a plain read of the
// same bytes, in one run.
//
// The sample is the packed record of an EXIF object with all 24 fields set
// (texts of camera-like length, the numbers of a typical picture). Each row
// handles kRecords copies of it, each from a new buffer holding a copy of
// the bytes, as a record arriving from the service is:
// - plain_read: the bytes copied into the buffer and summed, byte by byte
//   (what touching the data once costs);
// - exif_parse: the bytes copied into a record buffer, parsed with
//   validation and loaded into a ZrExifData (every field read and
//   converted).
// The figure is records per second of wall time; exif_parse prints its share
// of plain_read (no goal: it shows what the bounds-checked reader costs over
// the bytes alone).
//
//   taskset -c 4,5 zr_kingfisher_bench --benchmark_filter=Exif --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "photo/zrexifdata.h"
#include "record/zrcontigbuf.h"
#include "record/zrrecord.h"
#include "zrbenchclock.h"
#include "zrbenchsummary.h"
#include "zrkingfisherobjecttypes.h"

namespace exif_bench {
namespace {

constexpr int kRecords = 100'000;
constexpr char kRecordsPerSecond[] = "records/s";
constexpr char kPlainRow[] = "plain_read";
constexpr char kExifRow[] = "exif_parse";

ZrBenchSummary& summary() {
  static ZrBenchSummary s_summary("EXIF data read from its record against a plain read of the same bytes");
  return s_summary;
}

ZrExifData sampleExif() {
  ZrExifData exif;
  exif.description = L"Harbour at dusk, long exposure from the pier";
  exif.orientation = 1;
  exif.origDate = 1'718'900'000;
  exif.digiDate = 1'718'900'002;
  exif.subsecDate = 512;
  exif.expoTime = 30;
  exif.fNum = 80;
  exif.exposureProgram = 1;
  exif.isoSpeed = 100;
  exif.exposureBias = -3;
  exif.meteringMode = 5;
  exif.lightSource = 0;
  exif.flash = 16;
  exif.focalLength = 35;
  exif.sensingMethod = 2;
  exif.exposureMode = 1;
  exif.whiteBalance = 0;
  exif.cameraMake = L"Example Optics";
  exif.cameraModel = L"EO-5 Mark II";
  exif.artist = L"A. Photographer";
  exif.copyright = L"(c) 2024 A. Photographer";
  exif.colorSpace = 1;
  exif.xDimension = 6000;
  exif.yDimension = 4000;
  return exif;
}

const std::vector<uint8_t>& sampleBytes() {
  static const std::vector<uint8_t> bytes = [] {
    zrRegisterKingfisherObjectTypes();
    ZrExifData exif = sampleExif();
    ZrRecord record;
    exif.save(record);
    record.pack();
    const auto buf = record.buffer();
    return std::vector<uint8_t>(buf->data(), buf->data() + buf->size());
  }();
  return bytes;
}

// Arg: 1 for the EXIF reader, 0 for the plain read.
void BM_ExifRead(benchmark::State& state) {
  const bool exifRow = state.range(0) != 0;
  const std::vector<uint8_t>& bytes = sampleBytes();
  const ZrExifData expected = sampleExif();
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
  for (auto _ : state) {
    uint64_t sum = 0;
    const zrbench::WallClock::time_point start = zrbench::WallClock::now();
    if (exifRow) {
      for (int i = 0; i < kRecords; ++i) {
        auto buffer = std::make_shared<ZrContigBuf>();
        buffer->appendBytes(bytes.data(), uint32_t(bytes.size()));
        ZrRecord record(ZrRecord::kUnbound);
        record.parse(true, buffer);
        ZrExifData exif;
        exif.load(record);
        sum += exif.xDimension + exif.cameraModel.size();
      }
    } else {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
      for (int i = 0; i < kRecords; ++i) {
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
        for (size_t j = 0; j < bytes.size(); ++j) sum += copy[j];
      }
    }
    const double seconds = zrbench::secondsSince(start);
    benchmark::DoNotOptimize(sum);
    if (exifRow && sum != uint64_t(kRecords) * (expected.xDimension + expected.cameraModel.size())) {
      return state.SkipWithError("the EXIF data read back differs from the sample");
    }
    state.SetIterationTime(seconds);
    const double rate = kRecords / seconds;
    state.counters[kRecordsPerSecond] = rate;
    summary().record(exifRow ? kExifRow : kPlainRow, kRecordsPerSecond, rate, exifRow ? kPlainRow : "", 0);
  }
}
BENCHMARK(BM_ExifRead)
    ->ArgNames({"exif"})
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace exif_bench

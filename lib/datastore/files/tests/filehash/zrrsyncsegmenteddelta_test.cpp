// A large file's delta made segment by segment on several threads: the cut
// on block boundaries, and the library's patch of the basis with the joined
// delta giving back the new file byte for byte (edits on and near the
// boundaries, shifted bytes, a file changed throughout whose later segments
// must wait for their turn). A short input or an output that stops taking
// bytes fails the delta and leaves no delta file.

#include "filehash/zrrsyncsegmenteddelta.h"

#include <gtest/gtest.h>
#include <librsync.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exception/zrexception.h"
#include "filehash/zrfileprocessingexception.h"
#include "filehash/zrrsyncfile.h"
#include "filehash/zrrsyncsegments.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "url/zrfileurldevice.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"

namespace zrrsyncsegmenteddelta_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Segment = ZrRsyncSegments::Segment;

// Segments small enough that a test file of 1 MiB is cut in four (or in
// as many as there are processors).
constexpr int64_t kSegmentBytes = 200 * 1024;
constexpr int64_t kBasisBytes = (1 << 20) + 777;

Bytes noise(size_t size, uint32_t seed) {
  Bytes data(size);
  for (auto& b : data) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return data;
}

void writeFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  std::fclose(f);
}

Bytes readFile(const std::string& path) {
  Bytes data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  uint8_t buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// A file device that fails every write once kLimit bytes were taken.
class FailingFileDevice : public ZrURLDevice {
 public:
  static constexpr int64_t kLimit = 1000;
  explicit FailingFileDevice(const ZrURL& url) : ZrURLDevice(url), m_file(url, 0) {}
  bool open(ZrURLMode mode) override { return m_file.open(mode); }
  void close(bool abort) override { m_file.close(abort); }
  int64_t read(ZrBufPosition& to, int64_t maxBytes) override { return m_file.read(to, maxBytes); }
  int64_t write(ZrBufPosition& from, int64_t count) override {
    if (m_written + count > kLimit) return -1;
    const int64_t n = m_file.write(from, count);
    if (n > 0) m_written += n;
    return n;
  }
  int64_t getSize() override { return m_file.getSize(); }
  void getSizeInfo(ZrURLStat& info) override { m_file.getSizeInfo(info); }
  int64_t getLength() override { return m_file.getLength(); }
  int64_t getModificationTime() override { return m_file.getModificationTime(); }
  bool stat(int64_t& size, int64_t& time) override { return m_file.stat(size, time); }

 private:
  ZrFileURLDevice m_file;
  int64_t m_written = 0;
};

class RsyncSegmentedDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_basis = noise(kBasisBytes, 1);
    writeFile(m_dir.file("basis"), m_basis);
    ASSERT_EQ(ZrRsyncFile::signature(m_dir.file("basis"), m_dir.file("sig")), ZrRsyncFile::Status::kOk);
  }
  ZrURL urlOf(const std::string& name) const { return ZrURL(L"file://" + m_dir.wfile(name)); }

  // The delta of changed against the basis's signature, and the library's
  // patch of the basis with it.
  Bytes roundTrip(const Bytes& changed, size_t heldBytes = ZrRsyncSegmentedDelta::kHeldBytes) {
    writeFile(m_dir.file("new"), changed);
    ZrURLHandle output(urlOf("delta"), 0, -1, false);
    ZrRsyncSegmentedDelta::write(urlOf("sig"), urlOf("new"), static_cast<int64_t>(changed.size()), output,
                                 kSegmentBytes, heldBytes);
    FILE* basis = std::fopen(m_dir.file("basis").c_str(), "rb");
    FILE* delta = std::fopen(m_dir.file("delta").c_str(), "rb");
    FILE* out = std::fopen(m_dir.file("out").c_str(), "wb");
    EXPECT_TRUE(basis != nullptr && delta != nullptr && out != nullptr);
    rs_stats_t stats;
    EXPECT_EQ(rs_patch_file(basis, delta, out, &stats), RS_DONE);
    std::fclose(basis);
    std::fclose(delta);
    std::fclose(out);
    return readFile(m_dir.file("out"));
  }
  void expectNoDelta() {
    for (const auto& name : m_dir.names()) EXPECT_EQ(name.find("delta"), std::string::npos) << name;
  }

  zrtest::TempDir m_dir;
  Bytes m_basis;
};

ZR_THREADED_SUITE(RsyncSegmentedDeltaTest);

TEST(RsyncSegmentsTest, CutsOnBlockBoundariesIntoNearlyEqualSegments) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t block;
    int64_t minimum;
    int maximum;
    std::vector<Segment> expected;
  };
  const Case cases[] = {
      {"empty", 0, 1024, 100, 4, {}},
      {"below two minimums", 199, 10, 100, 4, {{0, 199}}},
      {"two", 200, 10, 100, 4, {{0, 100}, {100, 100}}},
      {"rounded up to blocks", 1000, 64, 100, 4, {{0, 256}, {256, 256}, {512, 256}, {768, 232}}},
      {"at most the maximum", 100000, 1000, 100, 3, {{0, 34000}, {34000, 34000}, {68000, 32000}}},
      {"one allowed", 100000, 1000, 100, 1, {{0, 100000}}},
      {"no block length", 1000, 0, 100, 4, {{0, 1000}}},
  };
  for (const Case& c : cases) {
    const std::vector<Segment> got = ZrRsyncSegments::split(c.size, c.block, c.minimum, c.maximum);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, c.expected[i].offset) << c.name << " " << i;
      EXPECT_EQ(got[i].length, c.expected[i].length) << c.name << " " << i;
    }
  }
}

TEST_F(RsyncSegmentedDeltaTest, PatchingTheBasisWithTheJoinedDeltaGivesTheNewFile) {
  const std::vector<Segment> segments = ZrRsyncSegments::split(kBasisBytes, 1024, kSegmentBytes);
  ASSERT_GE(segments.size(), 1u);
  // Edits on each boundary (the first byte of a segment and the last of the
  // one before), bytes inserted and cut so the rest shifts, a new tail.
  Bytes edited = m_basis;
  for (const Segment& s : segments) {
    edited[static_cast<size_t>(s.offset)] ^= 0xFF;
    if (s.offset > 0) edited[static_cast<size_t>(s.offset - 1)] ^= 0xFF;
  }
  Bytes shifted = m_basis;
  const Bytes inserted = noise(3000, 2);
  shifted.insert(shifted.begin() + 100000, inserted.begin(), inserted.end());
  shifted.erase(shifted.begin() + 600000, shifted.begin() + 612345);
  const Bytes tail = noise(5000, 3);
  shifted.insert(shifted.end(), tail.begin(), tail.end());
  const Bytes small(m_basis.begin(), m_basis.begin() + kSegmentBytes);
  struct Case {
    const char* name;
    Bytes changed;
    size_t held;
  };
  const Case cases[] = {
      {"edited on the boundaries", edited, ZrRsyncSegmentedDelta::kHeldBytes},
      {"shifted", shifted, ZrRsyncSegmentedDelta::kHeldBytes},
      {"unchanged", m_basis, ZrRsyncSegmentedDelta::kHeldBytes},
      // Nothing matches: every later segment holds more than it may and
      // waits for its turn.
      {"changed throughout", noise(kBasisBytes, 4), 4096},
      {"too small to cut", small, ZrRsyncSegmentedDelta::kHeldBytes},
      {"empty", Bytes(), ZrRsyncSegmentedDelta::kHeldBytes},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(roundTrip(c.changed, c.held) == c.changed) << c.name;
  }
  // Blocks at the same places still match across the segments: the edit
  // travels as much less than the file.
  roundTrip(edited);
  EXPECT_LT(readFile(m_dir.file("delta")).size(), m_basis.size() / 20);
}

TEST_F(RsyncSegmentedDeltaTest, ShortInputOrRefusedOutputFailsAndLeavesNoDelta) {
  writeFile(m_dir.file("new"), m_basis);
  {
    ZrURLHandle output(urlOf("delta"), 0, -1, false);
    EXPECT_THROW(ZrRsyncSegmentedDelta::write(urlOf("sig"), urlOf("new"), kBasisBytes + 1, output, kSegmentBytes),
                 ZrIoException);
  }
  expectNoDelta();
  {
    // The new file differs throughout, so its delta is larger than the
    // output takes.
    writeFile(m_dir.file("new"), noise(kBasisBytes, 5));
    const ZrURL url = urlOf("delta");
    ZrURLHandle output(url, std::make_unique<FailingFileDevice>(url), true);
    try {
      ZrRsyncSegmentedDelta::write(urlOf("sig"), urlOf("new"), kBasisBytes, output, kSegmentBytes, 4096);
      ADD_FAILURE() << "delta written";
    } catch (const ZrFileProcessingException& e) {
      EXPECT_EQ(e.message().rfind(L"Failed to write to handle for URL ", 0), 0u) << e.text();
    }
  }
  expectNoDelta();
}

}  // namespace
}  // namespace zrrsyncsegmenteddelta_test

// Differential sync's file processors against librsync itself: a signature
// made by the library from a basis, a delta of an edited file streamed
// through the full-file driver, and the library's patch of the basis with
// that delta giving back the edited file byte for byte. Damaged signatures
// are refused; an output that stops taking bytes fails the delta and leaves
// no delta file behind; a short input fails the driver.

#include "filehash/zrrsyncdeltagenerator.h"

#include <gtest/gtest.h>
#include <librsync.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exception/zrexception.h"
#include "filehash/zrfileprocessingexception.h"
#include "filehash/zrfullfileprocessor.h"
#include "filehash/zrinvalidrsyncsignature.h"
#include "filehash/zrrsyncfileprocessor.h"
#include "test_support/zrtempdir.h"
#include "url/zrfileurldevice.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"

namespace zrrsyncdeltagenerator_test {
namespace {

using Bytes = std::vector<uint8_t>;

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

// The library's own signature of the basis file.
void makeSignature(const std::string& basis, const std::string& signature) {
  FILE* in = std::fopen(basis.c_str(), "rb");
  FILE* out = std::fopen(signature.c_str(), "wb");
  ASSERT_TRUE(in != nullptr && out != nullptr);
  rs_stats_t stats;
  EXPECT_EQ(rs_sig_file(in, out, RS_DEFAULT_BLOCK_LEN, 0, RS_BLAKE2_SIG_MAGIC, &stats), RS_DONE);
  std::fclose(in);
  std::fclose(out);
}

// The library's patch of the basis with the delta.
Bytes patch(const std::string& basis, const std::string& delta, const std::string& result) {
  FILE* b = std::fopen(basis.c_str(), "rb");
  FILE* d = std::fopen(delta.c_str(), "rb");
  FILE* out = std::fopen(result.c_str(), "wb");
  EXPECT_TRUE(b != nullptr && d != nullptr && out != nullptr);
  rs_stats_t stats;
  EXPECT_EQ(rs_patch_file(b, d, out, &stats), RS_DONE);
  std::fclose(b);
  std::fclose(d);
  std::fclose(out);
  return readFile(result);
}

ZrURL urlOf(const zrtest::TempDir& dir, const std::string& name) { return ZrURL(L"file://" + dir.wfile(name)); }

struct SignatureDeleter {
  void operator()(rs_signature* s) const { rs_free_sumset(s); }
};
using Signature = std::unique_ptr<rs_signature, SignatureDeleter>;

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

class RsyncDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_basis = noise(300 * 1024, 1);
    writeFile(m_dir.file("basis"), m_basis);
    makeSignature(m_dir.file("basis"), m_dir.file("sig"));
    // The edit: a run replaced in the middle, bytes inserted near the front,
    // a new tail.
    m_edited = m_basis;
    const Bytes replaced = noise(5000, 2);
    std::copy(replaced.begin(), replaced.end(), m_edited.begin() + 150 * 1024);
    const Bytes inserted = noise(777, 3);
    m_edited.insert(m_edited.begin() + 10 * 1024, inserted.begin(), inserted.end());
    const Bytes tail = noise(40 * 1024 + 13, 4);
    m_edited.insert(m_edited.end(), tail.begin(), tail.end());
    writeFile(m_dir.file("edited"), m_edited);
  }

  // Streams the edited file through a generator on the output handle.
  void generate(ZrURLHandle& output, int64_t inputSize) {
    Signature signature(loadRsyncSignature(urlOf(m_dir, "sig")));
    ZrRsyncDeltaGenerator generator(output, signature.get());
    generator.processInput(nullptr, 0);
    ZrURLHandle input(urlOf(m_dir, "edited"), 0, -1, true);
    ASSERT_TRUE(input.open(ZrURLMode::kRead));
    ZrFullFileProcessor(generator, input, inputSize).processFull();
  }

  zrtest::TempDir m_dir;
  Bytes m_basis;
  Bytes m_edited;
};

TEST_F(RsyncDeltaTest, PatchingTheBasisWithTheDeltaGivesTheEditedFile) {
  {
    ZrURLHandle output(urlOf(m_dir, "delta"), 0, -1, false);
    generate(output, static_cast<int64_t>(m_edited.size()));
  }
  const Bytes delta = readFile(m_dir.file("delta"));
  // Most of the basis is matched, not sent again.
  EXPECT_LT(delta.size(), m_edited.size() / 3);
  EXPECT_EQ(patch(m_dir.file("basis"), m_dir.file("delta"), m_dir.file("out")), m_edited);
}

TEST_F(RsyncDeltaTest, DamagedSignaturesAreRefused) {
  const Bytes signature = readFile(m_dir.file("sig"));
  Bytes badMagic = signature;
  badMagic[0] ^= 0xff;
  const struct {
    const char* name;
    Bytes contents;
  } kCases[] = {
      {"cut short", Bytes(signature.begin(), signature.begin() + static_cast<long>(signature.size() / 2 + 3))},
      {"bad magic", badMagic},
      {"empty", Bytes()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeFile(m_dir.file("damaged"), c.contents);
    EXPECT_THROW(loadRsyncSignature(urlOf(m_dir, "damaged")), ZrInvalidRsyncSignature);
  }
  try {
    loadRsyncSignature(urlOf(m_dir, "missing"));
    ADD_FAILURE() << "loaded a missing file";
  } catch (const ZrIoException& e) {
    EXPECT_EQ(e.message().rfind(L"Failed to open URL: ", 0), 0u) << e.text();
  }
}

TEST_F(RsyncDeltaTest, OutputThatStopsTakingBytesFailsAndLeavesNoDelta) {
  const ZrURL url = urlOf(m_dir, "delta");
  try {
    ZrURLHandle output(url, std::make_unique<FailingFileDevice>(url), true);
    generate(output, static_cast<int64_t>(m_edited.size()));
    ADD_FAILURE() << "delta written";
  } catch (const ZrFileProcessingException& e) {
    EXPECT_EQ(e.message().rfind(L"Failed to write to handle for URL ", 0), 0u) << e.text();
  }
  // Neither the delta nor a temporary file of it is left.
  for (const auto& name : m_dir.names()) EXPECT_EQ(name.find("delta"), std::string::npos) << name;
}

TEST_F(RsyncDeltaTest, ShortInputFailsTheDriver) {
  ZrURLHandle output(urlOf(m_dir, "delta"), 0, -1, false);
  try {
    generate(output, static_cast<int64_t>(m_edited.size()) + 1);
    ADD_FAILURE() << "processed";
  } catch (const ZrIoException& e) {
    EXPECT_EQ(e.message().rfind(L"processFull: read from input file returned ", 0), 0u) << e.text();
  }
  for (const auto& name : m_dir.names()) EXPECT_EQ(name.find("delta"), std::string::npos) << name;
}

}  // namespace
}  // namespace zrrsyncdeltagenerator_test

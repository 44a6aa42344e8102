// The whole-file rsync steps: an edited file travels as signature and delta
// and is patched back byte for byte (empty files included); damaged or
// missing inputs are refused with a status and leave no output file. A
// patch is held to the size its caller expects and to its basis, and a
// patched file its caller refuses never replaces the old one.

#include "filehash/zrrsyncfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/zrsyncedfolders.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"

namespace zrrsyncfile_test {
namespace {

using Status = ZrRsyncFile::Status;

std::string noise(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// A basis of 300 KiB and the same file with bytes changed, inserted and cut.
std::string edited(const std::string& basis) {
  std::string out = basis;
  out.replace(1000, 50, noise(50, 7));
  out.insert(100000, noise(3000, 8));
  out.erase(200000, 12345);
  return out + "tail";
}

class RsyncFileTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return m_dir.file(name); }
  // Signature of basis, delta of changed against it, patch of basis: the
  // patched file, which the patch also showed as it wrote it.
  std::string roundTrip(const std::string& basis, const std::string& changed) {
    zrtest::writeFile(at("basis"), basis);
    zrtest::writeFile(at("new"), changed);
    EXPECT_EQ(ZrRsyncFile::signature(at("basis"), at("sig")), Status::kOk);
    EXPECT_EQ(ZrRsyncFile::delta(at("sig"), at("new"), at("delta")), Status::kOk);
    std::string shown;
    EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("delta"), at("out"), static_cast<int64_t>(changed.size()),
                                 [&shown](const uint8_t* bytes, size_t length) {
                                   shown.append(reinterpret_cast<const char*>(bytes), length);
                                 }),
              Status::kOk);
    const std::string out = zrtest::readFile(at("out"));
    EXPECT_TRUE(shown == out);
    return out;
  }
  zrtest::TempDir m_dir;
};

ZR_THREADED_SUITE(RsyncFileTest);

TEST_F(RsyncFileTest, PatchOfTheBasisWithTheDeltaGivesTheNewFile) {
  const std::string basis = noise(300 * 1024, 1);
  struct Case {
    const char* name;
    std::string basis;
    std::string changed;
  };
  const Case cases[] = {
      {"edited", basis, edited(basis)}, {"unchanged", basis, basis}, {"empty basis", "", basis},
      {"emptied", basis, ""},           {"both empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(c.basis, c.changed), c.changed) << c.name;
  }
  // The edit travels as much less than the file.
  roundTrip(basis, edited(basis));
  EXPECT_LT(zrtest::readFile(at("delta")).size(), basis.size() / 10);
  EXPECT_EQ(m_dir.names(), (std::vector<std::string>{"basis", "delta", "new", "out", "sig"}));
}

TEST_F(RsyncFileTest, SignatureMadeInSegmentsIsTheSignatureOfTheWholeBasis) {
  // A basis that is not a whole number of blocks, cut in segments far below
  // the usual minimum.
  zrtest::writeFile(at("basis"), noise((1 << 20) + 777, 3));
  ASSERT_EQ(ZrRsyncFile::signature(at("basis"), at("whole")), Status::kOk);
  ASSERT_EQ(ZrRsyncFile::signature(at("basis"), at("cut"), 100 * 1024), Status::kOk);
  const std::string whole = zrtest::readFile(at("whole"));
  EXPECT_GT(whole.size(), 1000u);
  EXPECT_TRUE(zrtest::readFile(at("cut")) == whole);
}

TEST_F(RsyncFileTest, EachOutputsFolderIsSyncedOnceItIsRenamedIntoPlace) {
  const std::string basis = noise(300 * 1024, 9);
  zrtest::writeFile(at("basis"), basis);
  zrtest::writeFile(at("new"), edited(basis));
  std::filesystem::create_directories(at("sig"));
  std::filesystem::create_directories(at("delta"));
  std::filesystem::create_directories(at("out"));
  zrtest::SyncedFolders synced(m_dir.path());
  ASSERT_EQ(ZrRsyncFile::signature(at("basis"), at("sig/s")), Status::kOk);
  ASSERT_EQ(ZrRsyncFile::delta(at("sig/s"), at("new"), at("delta/d")), Status::kOk);
  ASSERT_EQ(ZrRsyncFile::patch(at("basis"), at("delta/d"), at("out/o"), 1 << 20), Status::kOk);
  EXPECT_EQ(synced.take(), (std::vector<std::string>{at("sig"), at("delta"), at("out")}));
  // A failed step renames nothing and syncs nothing.
  EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("sig/s"), at("out/o2"), 1 << 20), Status::kCorrupt);
  EXPECT_TRUE(synced.take().empty());
}

TEST_F(RsyncFileTest, DamagedSignatureOrDeltaIsRefusedWithoutOutput) {
  const std::string basis = noise(64 * 1024, 2);
  roundTrip(basis, edited(basis + basis + basis + basis));
  const std::string signature = zrtest::readFile(at("sig"));
  const std::string delta = zrtest::readFile(at("delta"));
  struct Case {
    const char* name;
    std::string signature;
    std::string delta;
  };
  const Case badSignatures[] = {
      {"garbage signature", noise(4096, 3), delta},
      {"signature cut short", signature.substr(0, signature.size() / 2 + 3), delta},
      {"empty signature", "", delta},
  };
  for (const Case& c : badSignatures) {
    zrtest::writeFile(at("badsig"), c.signature);
    EXPECT_EQ(ZrRsyncFile::delta(at("badsig"), at("new"), at("d2")), Status::kCorrupt) << c.name;
    EXPECT_FALSE(zrtest::exists(at("d2"))) << c.name;
  }
  const Case badDeltas[] = {
      {"garbage delta", signature, noise(4096, 4)},
      {"delta cut short", signature, delta.substr(0, delta.size() - 5)},
      {"empty delta", signature, ""},
  };
  for (const Case& c : badDeltas) {
    zrtest::writeFile(at("baddelta"), c.delta);
    EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("baddelta"), at("o2"), 1 << 20), Status::kCorrupt) << c.name;
    EXPECT_FALSE(zrtest::exists(at("o2"))) << c.name;
    EXPECT_FALSE(zrtest::exists(at("o2.part"))) << c.name;
  }
}

TEST_F(RsyncFileTest, MissingInputsAndUnwritableOutputsAreStatuses) {
  zrtest::writeFile(at("basis"), noise(5000, 5));
  EXPECT_EQ(ZrRsyncFile::signature(at("absent"), at("sig")), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::delta(at("absent"), at("basis"), at("delta")), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("absent"), at("out"), 1 << 20), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::signature(at("basis"), at("no/such/folder/sig")), Status::kOutputFailed);
  EXPECT_EQ(m_dir.names(), std::vector<std::string>{"basis"});
}

// Delta commands as the library writes them: the magic number, then
// commands with big-endian operands, then the end command.
std::string deltaOf(const std::string& commands) { return std::string("rs\x02\x36", 4) + commands + '\0'; }
std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
// Copy of length bytes at offset, both operands eight bytes wide.
std::string copy(uint64_t offset, uint64_t length) { return '\x54' + bigEndian(offset, 8) + bigEndian(length, 8); }
std::string repeated(const std::string& command, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += command;
  return out;
}

// A delta is the client's: a few bytes of it repeating a copy would fill
// the disk before any hash could tell. The patch stops at the size it was
// told, and copies only what lies in the basis.
TEST_F(RsyncFileTest, PatchIsHeldToTheExpectedSizeAndToTheBasis) {
  constexpr int64_t kBasisBytes = 64 * 1024;
  constexpr int64_t kExpected = 16 * kBasisBytes;
  const std::string basis = noise(kBasisBytes, 6);
  zrtest::writeFile(at("basis"), basis);
  const std::string wholeBasis = copy(0, kBasisBytes);
  struct Case {
    const char* name;
    std::string delta;
    int64_t maxOutputBytes;
    Status status;
  };
  const Case cases[] = {
      {"exactly the expected size", deltaOf(repeated(wholeBasis, 16)), kExpected, Status::kOk},
      {"an empty output", deltaOf(""), 0, Status::kOk},
      {"a copy repeated far past it", deltaOf(repeated(wholeBasis, 200)), kExpected, Status::kCorrupt},
      {"one literal byte past it", deltaOf(repeated(wholeBasis, 16) + "\x01x"), kExpected, Status::kCorrupt},
      {"a copy past it in one command", deltaOf(copy(0, uint64_t{1} << 40)), kExpected, Status::kCorrupt},
      {"any output under a negative size", deltaOf("\x01x"), -1, Status::kCorrupt},
      {"a copy over the basis's end", deltaOf(copy(kBasisBytes - 10, 20)), kExpected, Status::kCorrupt},
      {"a copy beyond the basis", deltaOf(copy(uint64_t{1} << 40, 1)), kExpected, Status::kCorrupt},
      {"a copy at a negative offset", deltaOf(copy(~uint64_t{0}, 1)), kExpected, Status::kCorrupt},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(at("out"));
    zrtest::writeFile(at("delta"), c.delta);
    int64_t written = 0;
    const Status status = ZrRsyncFile::patch(at("basis"), at("delta"), at("out"), c.maxOutputBytes,
                                             [&written](const uint8_t*, size_t length) { written += length; });
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_LE(written, std::max<int64_t>(c.maxOutputBytes, 0)) << c.name;
    EXPECT_FALSE(zrtest::exists(at("out.part"))) << c.name;
    if (c.status == Status::kOk) {
      EXPECT_EQ(written, c.maxOutputBytes) << c.name;
      std::string whole;
      for (int64_t i = 0; i < c.maxOutputBytes / kBasisBytes; ++i) whole += basis;
      EXPECT_TRUE(zrtest::readFile(at("out")) == whole) << c.name;
    } else {
      EXPECT_FALSE(zrtest::exists(at("out"))) << c.name;
    }
  }
}

// The caller checks the patched file before it replaces the old one: a
// refused file goes and the old one stays as it was.
TEST_F(RsyncFileTest, PatchedFileReplacesTheOldOneOnlyOnceAccepted) {
  const std::string basis = noise(300 * 1024, 10);
  const std::string changed = edited(basis);
  zrtest::writeFile(at("basis"), basis);
  zrtest::writeFile(at("new"), changed);
  ASSERT_EQ(ZrRsyncFile::signature(at("basis"), at("sig")), Status::kOk);
  ASSERT_EQ(ZrRsyncFile::delta(at("sig"), at("new"), at("delta")), Status::kOk);
  for (const bool accepted : {false, true}) {
    zrtest::writeFile(at("out"), "the old file");
    std::string seen;
    const Status status =
        ZrRsyncFile::patch(at("basis"), at("delta"), at("out"), static_cast<int64_t>(changed.size()), {}, [&]() {
          seen = zrtest::readFile(at("out.part"));
          return accepted;
        });
    EXPECT_EQ(status, accepted ? Status::kOk : Status::kRejected);
    // Asked once the whole file is written, not before.
    EXPECT_TRUE(seen == changed) << accepted;
    EXPECT_TRUE(zrtest::readFile(at("out")) == (accepted ? changed : std::string("the old file"))) << accepted;
    EXPECT_FALSE(zrtest::exists(at("out.part"))) << accepted;
  }
}

}  // namespace
}  // namespace zrrsyncfile_test

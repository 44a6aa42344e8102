// The whole-file rsync steps: an edited file travels as signature and delta
// and is patched back byte for byte (empty files included); damaged or
// missing inputs are refused with a status and leave no output file.

#include "filehash/zrrsyncfile.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("delta"), at("out"),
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
  ASSERT_EQ(ZrRsyncFile::patch(at("basis"), at("delta/d"), at("out/o")), Status::kOk);
  EXPECT_EQ(synced.take(), (std::vector<std::string>{at("sig"), at("delta"), at("out")}));
  // A failed step renames nothing and syncs nothing.
  EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("sig/s"), at("out/o2")), Status::kCorrupt);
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
    EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("baddelta"), at("o2")), Status::kCorrupt) << c.name;
    EXPECT_FALSE(zrtest::exists(at("o2"))) << c.name;
    EXPECT_FALSE(zrtest::exists(at("o2.part"))) << c.name;
  }
}

TEST_F(RsyncFileTest, MissingInputsAndUnwritableOutputsAreStatuses) {
  zrtest::writeFile(at("basis"), noise(5000, 5));
  EXPECT_EQ(ZrRsyncFile::signature(at("absent"), at("sig")), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::delta(at("absent"), at("basis"), at("delta")), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::patch(at("basis"), at("absent"), at("out")), Status::kInputFailed);
  EXPECT_EQ(ZrRsyncFile::signature(at("basis"), at("no/such/folder/sig")), Status::kOutputFailed);
  EXPECT_EQ(m_dir.names(), std::vector<std::string>{"basis"});
}

}  // namespace
}  // namespace zrrsyncfile_test

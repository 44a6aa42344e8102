/*
 * Checks how a ZrVersion orders, prints and passes through a ZrRecord. The record tests save a
 * version, then load it either through the object manager or directly into an existing object.
 * They rely on the fixture's type registration and cover a full round trip, an oversized stored
 * value and a missing field.
 */
#include "object/zrversion.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "exception/zrexception.h"
#include "object/zrframeworkobjecttypes.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "text/zrunicode.h"

namespace zrversion_test {
namespace {

class ZrVersionTest : public ::testing::Test {
 protected:
  void SetUp() override { zrRegisterFrameworkObjectTypes(); }
};

struct OrderCase {
  ZrVersion a;
  ZrVersion b;
  bool aNewer;
  bool bNewer;
};

// Names the failing pair in an assertion message, since the loop over the cases adds no trace of
// its own.
std::string label(const OrderCase& c) { return zr::toNarrow(c.a.toString() + L" vs " + c.b.toString()); }

TEST_F(ZrVersionTest, OrdersByMajorMinorRevisionBuildUnsigned) {
  using Case = OrderCase;
  // Members run major, minor, revision, build, build date. The large values catch signed
  // comparison: as a signed 32-bit number build 4294967295 would be -1 and sort below 1, and as a
  // signed byte major 200 would be -56 and sort below 100.
  const Case cases[] = {
      {{2, 0, 0, 0, 0}, {1, 9, 9, 99, 0}, true, false},
      {{1, 2, 3, 10, 0}, {1, 2, 3, 9, 0}, true, false},
      {{1, 2, 3, 4294967295u, 0}, {1, 2, 3, 1, 0}, true, false},
      {{1, 3, 0, 0, 0}, {1, 2, 200, 7, 0}, true, false},
      {{200, 0, 0, 0, 0}, {100, 255, 255, 4294967295u, 0}, true, false},
      // The build date takes no part.
      {{1, 2, 3, 4, 20140122}, {1, 2, 3, 4, 20991231}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.isNewerThan(c.b), c.aNewer) << label(c);
    EXPECT_EQ(c.b.isNewerThan(c.a), c.bNewer) << label(c);
    // Equality has to agree with the ordering, so the last pair counts as equal although its dates
    // differ.
    EXPECT_EQ(c.a == c.b, !c.aNewer && !c.bNewer) << label(c);
  }
}

TEST_F(ZrVersionTest, TextFormPrintsSmallMembersAsNumbers) {
  std::wostringstream os;
  os << ZrVersion(2, 0, 44, 122879, 20140122);
  EXPECT_EQ(os.str(), L"2.0.44.122879.20140122");
  // 65 would print as 'A' if the byte went to the stream as a character.
  EXPECT_EQ(ZrVersion(65, 10, 255, 0, 0).toString(), L"65.10.255.0.0");
}

TEST_F(ZrVersionTest, RoundTripsThroughPackedRecordAndCutsSmallMembersOnLoad) {
  ZrVersion original(5, 2, 1, 4294967295u, 20140122);
  ZrRecord record;
  original.save(record);
  record.pack();
  ZrRecord parsed;
  parsed.parse(true, record.buffer());
  EXPECT_EQ(parsed.getObjectTypePath(), L"ZrVersion");
  std::unique_ptr<ZrObject> loaded = ZrObjectManager::instance().createFromRecord(parsed);
  auto* version = dynamic_cast<ZrVersion*>(loaded.get());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->toString(), L"5.2.1.4294967295.20140122");

  // A stored value above 255 keeps only its low 8 bits.
  ZrRecordAccess::setInt32(parsed, "major", 0x1FF, ZrRecordAccess::kKeepFlags);
  ZrVersion cut;
  cut.load(parsed);
  EXPECT_EQ(cut.getMajor(), 0xFF);
}

// Leaves out one field at a time and copies the other four, so every field is shown to be
// required.
TEST_F(ZrVersionTest, MissingFieldFailsTheLoad) {
  for (const char* missing : {"major", "minor", "revision", "build", "buildDate"}) {
    ZrRecord record;
    ZrVersion(1, 2, 3, 4, 5).save(record);
    ZrRecord without;
    without.setObjectTypePath(L"ZrVersion", false);
    for (const char* name : {"major", "minor", "revision", "build", "buildDate"}) {
      // Building a std::string makes this compare text; two const char pointers would compare
      // addresses.
      if (std::string(name) == missing) continue;
      uint32_t v = 0;
      ZrRecordAccess::getInt32(record, name, v);
      ZrRecordAccess::setInt32(without, name, v, ZrRecordAccess::kKeepFlags);
    }
    ZrVersion version;
    EXPECT_THROW(version.load(without), ZrRecordException) << missing;
  }
}

}  // namespace
}  // namespace zrversion_test

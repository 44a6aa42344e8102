/*
 * Checks the version constants and the shared empty path by value, and the protocol version also
 * against the numbers used in record headers.
 */
#include "constants/zrstartupconstants.h"

#include <gtest/gtest.h>

#include "object/zrversion.h"
#include "record/zrrecordversion.h"
#include "util/zrpath.h"

namespace zrstartupconstants_test {
namespace {

TEST(ZrStartupConstantsTest, VersionsAndTheEmptyPath) {
  EXPECT_EQ(zr::clientVersion().toString(), L"2.0.44.122879.20140122");
  EXPECT_EQ(zr::zeroVersion().toString(), L"0.0.0.0.0");
  // Without an override the protocol reports 5.2, revision 0; the records'
  // header numbers agree with it.
  EXPECT_EQ(zr::defaultProtocolVersion().toString(), L"5.2.0.0.0");
  // Equal in value but two distinct objects, as the next line checks by address, so code that
  // compares or keeps references must not treat them as one.
  EXPECT_EQ(zr::defaultProtocolVersion(), zr::builtInProtocolVersion());
  EXPECT_NE(&zr::defaultProtocolVersion(), &zr::builtInProtocolVersion());
  EXPECT_EQ(zr::builtInProtocolVersion().getMajor(), ZrRecordVersion::kBuiltInMajor);
  EXPECT_EQ(zr::builtInProtocolVersion().getMinor(), ZrRecordVersion::kBuiltInMinor);

  const ZrPath& empty = zr::emptyPath();
  EXPECT_EQ(empty.getSeparator(), L'/');
  EXPECT_EQ(empty.getComponentCount(), 0);
  EXPECT_TRUE(empty.getPath().empty());
}

}  // namespace
}  // namespace zrstartupconstants_test

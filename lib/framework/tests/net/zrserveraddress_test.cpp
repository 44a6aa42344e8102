#include "net/zrserveraddress.h"

#include <gtest/gtest.h>

namespace zrserveraddress_test {
namespace {

TEST(ZrServerAddressTest, TextIsHostColonPortAndFollowsEveryCopy) {
  EXPECT_EQ(ZrServerAddress().getHostPort(), L":0");
  const ZrServerAddress address(L"sync.example", 65535, true);
  EXPECT_EQ(address.getHostPort(), L"sync.example:65535");

  ZrServerAddress assigned(L"old.example", 1, false);
  assigned = address;
  EXPECT_EQ(assigned.getHost(), L"sync.example");
  EXPECT_EQ(assigned.getPort(), 65535);
  EXPECT_TRUE(assigned.isSsl());
  EXPECT_EQ(assigned.getHostPort(), L"sync.example:65535");
  const ZrServerAddress copy(assigned);
  EXPECT_EQ(copy.getHostPort(), L"sync.example:65535");
  const ZrServerAddress& same = assigned;
  assigned = same;  // assigning a value to itself keeps it
  EXPECT_EQ(assigned.getHostPort(), L"sync.example:65535");
}

}  // namespace
}  // namespace zrserveraddress_test

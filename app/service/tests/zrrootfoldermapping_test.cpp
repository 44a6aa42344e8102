// Cloud objects through the real nimbulark-service: two computers of one
// user, each replicating the user's bucket as the sync manager does, write
// the workspace record of the computer they are (its id reserved in the
// user's bucket, its computer id from its own machine id); the first maps a
// new root folder into its workspace. The second computer sees both
// workspaces and the root folder with the first one's local path and
// workspace membership, and the service keeps each record's type.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "rootfolder/zrrootfolder.h"
#include "rootfolder/zrworkspacemappings.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"
#include "workspace/zrfilesystemid.h"
#include "workspace/zrworkspace.h"
#include "zrfileclient.h"
#include "zrkingfisherobjecttypes.h"
#include "zrservicetestsupport.h"
#include "zrsyncedcomputer.h"

namespace zrrootfoldermapping_test {
namespace {

using zrtest::localAs;
using zrtest::reserveId;
using zrtest::SyncedComputer;

class ZrServiceRootFolderMappingTest : public zrtest::TwoClientServiceTest {
 protected:
  static void SetUpTestSuite() {
    ServiceTestBase::SetUpTestSuite();
    zrRegisterKingfisherObjectTypes();
  }

  // The computer id of a machine whose machine id is the given one.
  uint64_t computerId(const std::string& machine, const std::string& machineId) {
    const std::string file = m_dir.path(machine + "-machine-id");
    zrtest::writeFile(file, machineId + "\n");
    return getFileSystemIdFrom({file});
  }
};

ZR_THREADED_SUITE(ZrServiceRootFolderMappingTest);

TEST_F(ZrServiceRootFolderMappingTest, ARootFolderMappedOnOneComputerIsSeenWithItsMappingByTheOther) {
  const int32_t user = m_pusher->userId;
  ASSERT_EQ(m_puller->userId, user);
  SyncedComputer laptop(*m_pusher);
  SyncedComputer desktop(*m_puller);
  laptop.start();
  desktop.start();

  // Each computer writes its own workspace.
  ZrWorkspace laptopWs;
  laptopWs.setDsId(reserveId(laptop, user));
  laptopWs.setName(L"Laptop");
  laptopWs.setComputerId(computerId("laptop", "0123456789abcdef0123456789abcdef"));
  ZrWorkspace desktopWs;
  desktopWs.setDsId(reserveId(desktop, user));
  desktopWs.setName(L"Desktop");
  desktopWs.setComputerId(computerId("desktop", "fedcba9876543210fedcba9876543210"));
  ASSERT_NE(laptopWs.getDsId(), desktopWs.getDsId());
  ASSERT_NE(laptopWs.getComputerId(), desktopWs.getComputerId());
  ASSERT_EQ(laptop.replica().saveObject(laptopWs), ZrVolume::OK);
  ASSERT_EQ(desktop.replica().saveObject(desktopWs), ZrVolume::OK);

  // The laptop maps a new root folder to a folder of its own.
  const std::wstring laptopPath = zr::fromNarrow(m_dir.path("laptop-home/Documents"));
  ZrRootFolder root;
  root.setDsId(reserveId(laptop, user));
  root.setName(L"Documents");
  ASSERT_TRUE(root.getMappings().addMapping(laptopWs.getDsId(), laptopPath));
  ASSERT_EQ(laptop.replica().saveObject(root), ZrVolume::OK);

  std::unique_ptr<ZrRootFolder> seen;
  ASSERT_TRUE(zrtest::waitUntil(
      [&] {
        seen = localAs<ZrRootFolder>(desktop, root.getDsId());
        return seen != nullptr;
      },
      zrtest::kWaitUntilBound));
  EXPECT_EQ(seen->getName(), L"Documents");
  const ZrWorkspaceMappings::PathMap expected{{laptopWs.getDsId().getPath(), laptopPath}};
  EXPECT_EQ(seen->getMappings().getLocalPaths(), expected);
  EXPECT_NE(seen->findMembership(laptopWs.getDsId(), ZrWorkspace::kRootFolderVector, false), nullptr);
  // Not mapped on the desktop until it maps it itself.
  EXPECT_EQ(seen->findMembership(desktopWs.getDsId(), ZrWorkspace::kRootFolderVector, true), nullptr);
  std::wstring none;
  EXPECT_FALSE(seen->getMappings().getLocalPath(desktopWs.getDsId(), none));

  // Both workspaces reach both computers, each with its computer id.
  for (SyncedComputer* computer : {&laptop, &desktop}) {
    for (const ZrWorkspace* ws : {&laptopWs, &desktopWs}) {
      std::unique_ptr<ZrWorkspace> got;
      ASSERT_TRUE(zrtest::waitUntil(
          [&] {
            got = localAs<ZrWorkspace>(*computer, ws->getDsId());
            return got != nullptr;
          },
          zrtest::kWaitUntilBound))
          << zr::toNarrow(ws->getName());
      EXPECT_EQ(got->getName(), ws->getName());
      EXPECT_EQ(got->getComputerId(), ws->getComputerId());
    }
  }
  // The service holds the records as their own types.
  EXPECT_NE(m_pusher->serviceObject<ZrRootFolder>(root.getDsId()), nullptr);
  EXPECT_NE(m_pusher->serviceObject<ZrWorkspace>(laptopWs.getDsId()), nullptr);
  EXPECT_EQ(laptop.host().failureCount(), 0u);
  EXPECT_EQ(desktop.host().failureCount(), 0u);
}

}  // namespace
}  // namespace zrrootfoldermapping_test

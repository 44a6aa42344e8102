// Metadata replication through the real nimbulark-service. Each of two
// computers of one user runs the sync set of the user's bucket between its
// replica and the service, as the sync manager does: the upload syncer
// sends what the computer saved, the download syncer brings in what the
// service holds, by change id. A record saved on one computer's replica
// reaches the service and the other computer's replica; an edit and a
// removal follow the same road, and the saving computer's own copy ends
// marked as synchronised.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrservicetestsupport.h"
#include "zrsyncedcomputer.h"

namespace zrmetadatasync_test {
namespace {

using zrtest::recordPath;
using zrtest::SyncedComputer;

class ZrServiceMetadataSyncTest : public zrtest::TwoClientServiceTest {};

ZR_THREADED_SUITE(ZrServiceMetadataSyncTest);

TEST_F(ZrServiceMetadataSyncTest, SavesEditsAndRemovalsReachTheOtherComputer) {
  SyncedComputer first(*m_pusher);
  SyncedComputer second(*m_puller);
  first.start();
  second.start();

  // A new record saved on the first computer's replica.
  ZrDatastoreObject note;
  note.setDsId(recordPath(m_pusher->userId, L"note"));
  note.setName(L"note.txt");
  ASSERT_EQ(first.replica().saveObject(note), ZrVolume::OK);
  const ZrDsId path = note.getDsId();

  ASSERT_TRUE(zrtest::waitUntil([&] {
    std::unique_ptr<ZrDatastoreObject> got = second.local(path);
    return got != nullptr && got->getName() == L"note.txt";
  }));
  std::unique_ptr<ZrDatastoreObject> onService = m_pusher->serviceObject<ZrDatastoreObject>(path);
  ASSERT_NE(onService, nullptr);
  EXPECT_EQ(onService->getName(), L"note.txt");
  // The echo of the service's copy marks the first computer's own record.
  ASSERT_TRUE(zrtest::waitUntil([&] {
    std::unique_ptr<ZrDatastoreObject> own = first.local(path);
    return own != nullptr && own->isFullySynced();
  }));

  // An edit on the second computer goes back the other way.
  std::unique_ptr<ZrDatastoreObject> copy = second.local(path);
  ASSERT_NE(copy, nullptr);
  copy->setName(L"renamed.txt");
  ASSERT_EQ(second.replica().saveObject(*copy), ZrVolume::OK);
  ASSERT_TRUE(zrtest::waitUntil([&] {
    std::unique_ptr<ZrDatastoreObject> got = first.local(path);
    return got != nullptr && got->getName() == L"renamed.txt";
  }));

  // A removal on the first computer removes it everywhere.
  ASSERT_EQ(first.replica().removeRecord(path), ZrVolume::OK);
  ASSERT_TRUE(zrtest::waitUntil([&] { return second.local(path) == nullptr; }));
  EXPECT_EQ(m_pusher->serviceObject<ZrDatastoreObject>(path), nullptr);
  EXPECT_EQ(first.host().failureCount(), 0u);
  EXPECT_EQ(second.host().failureCount(), 0u);
}

}  // namespace
}  // namespace zrmetadatasync_test

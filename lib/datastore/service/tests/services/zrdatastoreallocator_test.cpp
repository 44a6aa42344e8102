// The datastore allocator: volume rotation and its refusals, the root volume
// fallback, the file-server check and the session's token.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "services/zrdatastoreallocator.h"
#include "test_support/zrcapturingappender.h"
#include "user/zruser.h"
#include "volume/zrvolumeexception.h"

namespace zrdatastoreallocator_test {
namespace {

// Stands in for the services around the allocator. The tests set what it answers through its
// public fields and read from the others what the allocator asked it to do.
class FakeServices : public ZrDatastoreAllocator::Services {
 public:
  // An unset rootVolume acts as nothing mounted at "/" and throws, as the tests expect of the
  // volume manager.
  int32_t getRootVolumeId() override {
    if (!rootVolume) throw ZrVolumeException(L"Volume not found for path '/'");
    return *rootVolume;
  }
  bool servesFileServer(const ZrDsId& path) override { return path.getPath() == served; }
  ZrDsId nextFileServerPath() override { return ZrDsId(next); }
  void openSession(const ZrAuthToken& token) override { opened.push_back(token); }
  void closeSession() override { ++closes; }
  // Only the id is kept, which is enough to tell whether and for whom a save was asked.
  void saveUser(ZrUser& user) override { saved.push_back(user.getUserId()); }

  std::optional<int32_t> rootVolume;
  std::wstring served;
  std::wstring next;
  std::vector<ZrAuthToken> opened;
  int closes = 0;
  std::vector<int32_t> saved;
};

// The allocator is given a pointer to m_services, which is declared first and therefore destroyed
// last. The capture is open from the start, so the tests can also require that nothing was logged.
class DatastoreAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { m_allocator.setServices(&m_services); }

  std::vector<int32_t> allocate(int count) {
    std::vector<int32_t> ids;
    for (int i = 0; i < count; ++i) ids.push_back(m_allocator.allocateVolume());
    return ids;
  }

  static ZrUser userOn(const wchar_t* fileServer) {
    ZrUser user;
    user.setUserId(77);
    user.setFileServerPath(ZrDsId(fileServer));
    return user;
  }

  FakeServices m_services;
  ZrDatastoreAllocator m_allocator;
  zrtest::LogCapture m_capture{zrGetLogger(L"datastore.allocator"), ZR_LOG_DEBUG3};
};

// With no volume added, each allocation asks the services for the root volume again and logs the
// fallback again; nothing is remembered from the first call.
TEST_F(DatastoreAllocatorTest, WithoutDeclaredVolumesUsersGoToTheRootVolume) {
  m_services.rootVolume = 3;
  EXPECT_EQ(allocate(2), (std::vector<int32_t>{3, 3}));
  const std::wstring line = L"No user volume(s) explicitly configured. Allocating user to the root volume.";
  EXPECT_EQ(m_capture.messages(), (std::vector<std::wstring>{line, line}));

  // Nothing mounted at "/": the volume manager's exception goes through.
  m_services.rootVolume.reset();
  try {
    m_allocator.allocateVolume();
    ADD_FAILURE() << "allocated";
  } catch (const ZrVolumeException& e) {
    EXPECT_EQ(e.message(), L"Volume not found for path '/'");
  }
  // Without any services there is no root volume either.
  m_allocator.setServices(nullptr);
  EXPECT_THROW(m_allocator.allocateVolume(), ZrVolumeException);
}

// The position moves on before the volume is read. With 5 and 7 it goes from index 0 to 1, giving
// 7, then wraps round to 5. With a single volume it wraps at once and gives 5 each time.
TEST_F(DatastoreAllocatorTest, DeclaredVolumesRotateStartingAfterTheFirst) {
  m_allocator.addVolume(5);
  EXPECT_EQ(allocate(3), (std::vector<int32_t>{5, 5, 5}));
  m_allocator.addVolume(7);
  EXPECT_EQ(allocate(3), (std::vector<int32_t>{7, 5, 7}));
  // Another volume puts the rotation back to the first id.
  m_allocator.addVolume(9);
  // The last allocation left the position at index 1, so without the reset the next volume would
  // be 9. Starting again from index 0 gives 7, 9, 5 and 7.
  EXPECT_EQ(allocate(4), (std::vector<int32_t>{7, 9, 5, 7}));
  EXPECT_TRUE(m_capture.lines().empty());
}

// Both refusals log once and throw, and they must come before any change to the list, as the
// allocations at the end check.
TEST_F(DatastoreAllocatorTest, ZeroAndDuplicateVolumesAreRefused) {
  m_allocator.addVolume(5);
  m_allocator.addVolume(7);
  try {
    m_allocator.addVolume(5);
    ADD_FAILURE() << "duplicate taken";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.message(), L"duplicate volume entry");
  }
  try {
    m_allocator.addVolume(0);
    ADD_FAILURE() << "id 0 taken";
  } catch (const ZrDatastoreException& e) {
    EXPECT_EQ(e.message(), L"volume added without ID");
  }
  const std::vector<std::wstring> messages = m_capture.messages();
  ASSERT_EQ(messages.size(), 2u);  // each refusal once; the throws do not log again
  EXPECT_TRUE(messages[0].ends_with(L" Volume ID 5 added more than once in volume manager configuration"));
  EXPECT_TRUE(messages[1].ends_with(L" Volume added without ID specified"));
  // Neither refusal changed the list or the rotation.
  EXPECT_EQ(allocate(3), (std::vector<int32_t>{7, 5, 7}));
}

// The next file server differs from the user's own, so a move would be visible. A served path
// means success without a save and without a log line.
TEST_F(DatastoreAllocatorTest, UserOnAServedFileServerIsLeftAlone) {
  m_services.served = L"/zr/1/fs_a";
  m_services.next = L"/zr/1/fs_b";
  ZrUser user = userOn(L"/zr/1/fs_a");
  EXPECT_TRUE(m_allocator.ensureFileServer(user));
  EXPECT_EQ(user.getFileServerPath().getPath(), L"/zr/1/fs_a");
  EXPECT_TRUE(m_services.saved.empty());
  EXPECT_TRUE(m_capture.lines().empty());
}

// The user's old server is not served, so the path is replaced, the user saved once, and both
// paths logged. The log line needs the old path, which must be read before it is overwritten.
TEST_F(DatastoreAllocatorTest, UserElsewhereMovesToTheNextFileServerAndIsSaved) {
  m_services.served = L"/zr/1/fs_b";
  m_services.next = L"/zr/1/fs_b";
  ZrUser user = userOn(L"/zr/1/fs_old");
  EXPECT_TRUE(m_allocator.ensureFileServer(user));
  EXPECT_EQ(user.getFileServerPath().getPath(), L"/zr/1/fs_b");
  EXPECT_EQ(m_services.saved, std::vector<int32_t>{77});
  EXPECT_EQ(m_capture.messages(),
            std::vector<std::wstring>{L"Moving user id 77 from file server at /zr/1/fs_old to server at /zr/1/fs_b"});
}

TEST_F(DatastoreAllocatorTest, NoFileServerLeavesTheUserUnsavedWithAnEmptyPath) {
  // Two causes must end alike: services that have no next file server to offer, as next is not set
  // here, and no services at all. The caller gets false and a user whose old path is gone.
  for (const bool withServices : {true, false}) {
    SCOPED_TRACE(withServices);
    m_allocator.setServices(withServices ? &m_services : nullptr);
    m_capture.clear();
    ZrUser user = userOn(L"/zr/1/fs_old");
    EXPECT_FALSE(m_allocator.ensureFileServer(user));
    EXPECT_TRUE(user.getFileServerPath().isEmpty());
    // A user without a file server must not be stored, or the empty path would replace the old one
    // for good.
    EXPECT_TRUE(m_services.saved.empty());
    const std::vector<std::wstring> messages = m_capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].ends_with(L" file server reassign failed for user 77")) << messages[0];
  }
}

// start opens one session and cleanup closes it once; the close count is still 0 between the two.
TEST_F(DatastoreAllocatorTest, StartOpensTheSessionAsTheAllocatorAndCleanupClosesIt) {
  m_allocator.start();
  ASSERT_EQ(m_services.opened.size(), 1u);
  const ZrAuthToken& token = m_services.opened[0];
  // The token is measured against a default one, so the test states only what the allocator
  // changes: one more role bit, user id 0 and its agent name.
  const ZrAuthToken defaults;
  EXPECT_EQ(token.getRoles(), defaults.getRoles() | 4);
  EXPECT_EQ(token.getUserId(), 0);
  EXPECT_EQ(token.getAgentName(), L"datastoreAllocator");
  EXPECT_EQ(token.getDomain(), defaults.getDomain());
  EXPECT_EQ(token.getIPAddress(), defaults.getIPAddress());
  EXPECT_EQ(token.getAgentHostInfo(), defaults.getAgentHostInfo());
  EXPECT_EQ(m_services.closes, 0);
  m_allocator.cleanup();
  EXPECT_EQ(m_services.closes, 1);
  EXPECT_EQ(m_allocator.lifecycleName(), L"ZrDatastoreAllocator");
}

}  // namespace
}  // namespace zrdatastoreallocator_test

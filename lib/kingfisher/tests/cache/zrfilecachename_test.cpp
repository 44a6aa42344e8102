// The file cache a version goes to: the one its record names, else the
// cache its size (or the mapped flag) picks against the current limits.

#include "cache/zrfilecachename.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filecache/zrfilecache.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "session/zrdatastoresession.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrstoragemanager.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "upload/zrclientfiletransferfailurereporter.h"

namespace zrfilecachename_test {
namespace {

constexpr int64_t kHalfSmall = ZrFileCacheName::kDefaultSmallFileLimit / 2;

class ZrFileCacheNameTest : public ::testing::Test {
 protected:
  // The error lines written meanwhile, each without its source location.
  std::vector<std::wstring> errorLines() {
    std::vector<std::wstring> lines;
    for (const std::wstring& message : m_errors.messages())
      lines.push_back(message.substr(message.find(L"getCacheName")));
    return lines;
  }
  zrtest::LogCapture m_errors{zrGetLogger(L"libclient.ZrFileCacheName"), ZR_LOG_ERROR};

  void SetUp() override { zrlocalvolumetest::prepareTypes(); }
  void TearDown() override {
    ZrFileCacheName::setCacheLimits(ZrFileCacheName::kDefaultSmallFileLimit, ZrFileCacheName::kDefaultLargeFileLimit,
                                    ZrFileCacheName::kDefaultMappedFileLimit);
  }
};

TEST_F(ZrFileCacheNameTest, SizeAndMappedFlagPickTheCache) {
  struct Case {
    int64_t size;
    bool mapped;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {0, false, ZrFileCacheName::kSmallFile},
      {kHalfSmall - 1, false, ZrFileCacheName::kSmallFile},
      {kHalfSmall, false, ZrFileCacheName::kLargeFile},
      {int64_t{1} << 40, false, ZrFileCacheName::kLargeFile},
      {-1, false, ZrFileInfo::kCacheNone},
      {-1, true, ZrFileCacheName::kMappedFile},
      {5, true, ZrFileCacheName::kMappedFile},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZrFileCacheName::chooseCacheName(c.size, c.mapped), c.expected) << c.size << " " << c.mapped;
  }
  // Only the unknown size of an unmapped version is an error.
  EXPECT_EQ(errorLines(), std::vector<std::wstring>{L"getCacheName: total size not set "});
  // A replaced limit moves the line; a zero keeps a limit as it was.
  ZrFileCacheName::setCacheLimits(1000, 0, 0);
  EXPECT_EQ(ZrFileCacheName::chooseCacheName(499, false), ZrFileCacheName::kSmallFile);
  EXPECT_EQ(ZrFileCacheName::chooseCacheName(500, false), ZrFileCacheName::kLargeFile);
  EXPECT_EQ(ZrFileCacheName::getCacheLimit(ZrFileCacheName::kLargeFile), ZrFileCacheName::kDefaultLargeFileLimit);
}

TEST_F(ZrFileCacheNameTest, AVersionKeepsTheCacheItsRecordNames) {
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/g"));
  ZrFileInfo named;
  named.setTotalSize(int64_t{1} << 40);
  named.setCacheName(ZrFileCacheName::kSmallFile);
  group.addGlobalFile(named, L"!7_1");
  ZrFileInfo unnamed;
  unnamed.setTotalSize(10);
  group.addGlobalFile(unnamed, L"!7_2");

  EXPECT_EQ(ZrFileCacheName::getCacheName(group, L"!7_1", true), ZrFileCacheName::kSmallFile);
  EXPECT_EQ(ZrFileCacheName::getCacheName(group, L"!7_2", false), ZrFileCacheName::kSmallFile);
  EXPECT_EQ(ZrFileCacheName::getCacheName(group, L"!7_2", true), ZrFileCacheName::kMappedFile);
  EXPECT_EQ(ZrFileCacheName::getCacheName(group, L"!7_9", false), ZrFileInfo::kCacheNone);
  EXPECT_EQ(ZrFileCacheName::getCacheName(group, L"", false), ZrFileInfo::kCacheNone);
  EXPECT_EQ(errorLines(), (std::vector<std::wstring>{L"getCacheName: info not found /zr/12/g, file info key !7_9",
                                                     L"getCacheName: file info key empty /zr/12/g"}));
}

// The limits reach a started file cache manager (its pool runs) that keeps
// them over a volume in memory.
class ZrFileCacheNameRegisterTest : public ZrFileCacheNameTest {
 protected:
  static constexpr uint32_t kVolumeId = 7;

  void SetUp() override {
    ZrFileCacheNameTest::SetUp();
    ZrThreadTaskManager::getDefault()->start();
    zrlocalvolumetest::openSeeded(m_rig, m_store, kVolumeId, false, {});
    m_volumes.mountVolume(ZrDsId(L"/"), m_rig.volume.get());
    ZrFileCacheManager::Options options;
    options.makeSession = [this](ZrTaskManager* callbacks) {
      return std::make_unique<ZrDatastoreSession>(m_volumes, callbacks);
    };
    options.storage = &m_storage;
    options.makeReporter = [] { return nullptr; };
    m_manager = std::make_unique<ZrFileCacheManager>(std::move(options));
    m_manager->setEnabled(true);
    m_manager->start();
  }
  void TearDown() override {
    m_manager->stop();
    m_manager->cleanup();
    m_manager.reset();
    m_volumes.stop();
    m_rig.volume.reset();
    ZrFileCacheNameTest::TearDown();
  }

  ZrStorageManager m_storage;
  zrlocalvolumetest::MemStore m_store;
  zrlocalvolumetest::VolumeRig m_rig;
  ZrVolumeManager m_volumes{false};
  std::unique_ptr<ZrFileCacheManager> m_manager;
};

ZR_THREADED_SUITE(ZrFileCacheNameRegisterTest);

TEST_F(ZrFileCacheNameRegisterTest, EveryCacheGetsItsCurrentLimit) {
  ZrFileCacheName::setCacheLimits(0, 0, int64_t{1} << 20);
  ZrFileCacheName::registerCacheLimits(m_manager.get());
  EXPECT_EQ(m_manager->getCache(ZrFileCacheName::kSmallFile).getLimit(), ZrFileCacheName::kDefaultSmallFileLimit);
  EXPECT_EQ(m_manager->getCache(ZrFileCacheName::kLargeFile).getLimit(), ZrFileCacheName::kDefaultLargeFileLimit);
  EXPECT_EQ(m_manager->getCache(ZrFileCacheName::kMappedFile).getLimit(), int64_t{1} << 20);
}

}  // namespace
}  // namespace zrfilecachename_test

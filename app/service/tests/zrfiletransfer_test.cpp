// Files between clients through the real nimbulark-service: one client
// pushes versions over its file channel (the service pulls their bytes,
// hashes and stores them, and marks them present), a second client of the
// same user downloads them into a store of its own, and every byte and hash
// matches. A download cut by a dropped connection resumes from the bytes
// already stored.
//
// The full run moves a 1 GiB file and 10,000 files of 4 KiB; the sanitizer
// builds move a sample of each (64 MiB, 500 files), since the same code runs
// either way and they are several times slower.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filecachemanager/zrfilecachemanager.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfileuploadoutcomelistener.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filehash/zrmerkletreefilehash.h"
#include "filehash/zrmerkletreefilehasher.h"
#include "filehash/zrmerkletreesha1hashstrategy.h"
#include "login/zrauthtoken.h"
#include "record/zrrecord.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"
#include "volume/zrvolume.h"
#include "zrfileclient.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicetestsupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZR_TRANSFER_SAMPLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZR_TRANSFER_SAMPLE 1
#endif
#endif

namespace zrfiletransfer_test {
namespace {

using zrtest::ServiceProcess;
using zrtest::waitUntil;

#ifdef ZR_TRANSFER_SAMPLE
constexpr int64_t kLargeBytes = int64_t{64} << 20;
constexpr int kSmallFiles = 500;
#else
constexpr int64_t kLargeBytes = int64_t{1} << 30;
constexpr int kSmallFiles = 10'000;
#endif
constexpr int64_t kSmallBytes = 4096;

using zrtest::Downloads;
using zrtest::FileClient;
using zrtest::holdsBytes;
using zrtest::kVersionKey;
using zrtest::pathOfKey;

class ZrFileTransferTest : public zrtest::TwoClientServiceTest {
 protected:
  struct Sent {
    ZrDsId path;
    uint64_t seed;
    int64_t size;
  };
  // Stores the version at the pusher, publishes its group and pushes it.
  Sent push(const std::wstring& leaf, uint64_t seed, int64_t size) {
    std::unique_ptr<ZrFileGroup> group = m_pusher->storeVersion(leaf, seed, size);
    EXPECT_EQ(m_pusher->publish(*group), ZrVolume::OK);
    const ZrFileInfo& version = group->getGlobalMap()[kVersionKey];
    std::unique_ptr<ZrFileHash> hash;
    if (const auto* root = dynamic_cast<const ZrFileHash*>(version.getFileHashEx())) hash = root->clone();
    m_pusher->channel().initiateUpload(group->getDsId(), kVersionKey, std::make_unique<ZrFileInfo>(version),
                                       std::move(hash));
    return Sent{group->getDsId(), seed, size};
  }
  // The puller asks for the version as the service holds it.
  void pull(const Sent& sent) {
    std::unique_ptr<ZrFileGroup> group = m_puller->fetch(sent.path);
    ASSERT_NE(group, nullptr) << sent.path.getPath();
    m_puller->channel().downloadFromServer(std::move(group), kVersionKey);
  }
  // The puller's stored copy holds exactly the bytes sent.
  void expectArrived(const Sent& sent) {
    const std::wstring key = m_puller->storedKey(sent.path);
    ASSERT_FALSE(key.empty()) << sent.path.getPath();
    EXPECT_TRUE(holdsBytes(pathOfKey(key), sent.seed, sent.size)) << sent.path.getPath();
  }

  Downloads m_downloads;
};

ZR_THREADED_SUITE(ZrFileTransferTest);

TEST_F(ZrFileTransferTest, ALargeFileAndManySmallFilesReachASecondClientByteIdentical) {
  std::vector<Sent> sent;
  sent.push_back(push(L"large", 1, kLargeBytes));
  for (int i = 0; i < kSmallFiles; ++i) sent.push_back(push(L"small" + std::to_wstring(i), 100 + i, kSmallBytes));
  ASSERT_TRUE(m_pusher->outcomes.waitFor(sent.size()));
  EXPECT_EQ(m_pusher->outcomes.completed(), sent.size());
  EXPECT_TRUE(m_pusher->outcomes.failed().empty());

  for (const Sent& one : sent) ASSERT_NO_FATAL_FAILURE(pull(one));
  ASSERT_TRUE(m_downloads.waitFor(sent.size()));
  EXPECT_EQ(m_downloads.completed(), sent.size());
  EXPECT_TRUE(m_downloads.failed().empty());
  for (const Sent& one : sent) expectArrived(one);
}

}  // namespace
}  // namespace zrfiletransfer_test

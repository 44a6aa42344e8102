// The service end answering "GetFile" over a real connection: the serving
// rules (a version held without its bytes, or whose stored file is gone, the
// range rules on a 100-byte version, a version of size 0, a stored file
// shorter than its version, another user's group), each answer counted; a
// storage key a version's record names (another user's file, a file beside
// the store, another group's delta or signature) is never served; a service
// end whose peer never logged in refuses every request; and a connection
// sends the stored file of a file reply only when the channel approved that
// reply.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "filechannel/zrfilechannel.h"
#include "filechannel/zrfilechannelmetrics.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "filemessage/zrfilechanmessage.h"
#include "filemessage/zrfilechannelerror.h"
#include "filemessage/zrfilechanstatus.h"
#include "filemessage/zrfilemsg.h"
#include "localvolume/zrlocalvolume.h"
#include "message/zrmessage.h"
#include "message/zrmessageobjecttypes.h"
#include "protocol/zrconnection.h"
#include "protocol/zrmessagehandler.h"
#include "task/zrtaskgroup.h"
#include "test_support/zrfilechannelpair.h"
#include "test_support/zrfilechanneltestsupport.h"
#include "test_support/zrobserved.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrvolumerig.h"
#include "text/zrunicode.h"
#include "volume/zrvolume.h"

namespace zrfileserving_test {
namespace {

constexpr wchar_t kKey[] = L"!41_1";
// A bucket alice has no access to.
constexpr int32_t kOtherUserId = 77;
// storeServiceGroup: a version held and present whose stored file is gone.
constexpr int64_t kHeldButMissing = -2;

using zrtest::groupIn;
using zrtest::kFileScheme;
using zrtest::superToken;

// What came back for one request: status replies, and the bytes of a file
// reply.
struct Answer {
  zrtest::Observed observed;
  std::vector<ZrFileChanStatus> statuses;
  uint64_t fileBytes = 0;
  bool filePart = false;
};

class RecordingAnswer : public ZrFileHandlerT<ZrFileChannel, ZrFileChanStatus> {
 public:
  RecordingAnswer(ZrFileChannel* channel, Answer& answer)
      : ZrFileHandlerT<ZrFileChannel, ZrFileChanStatus>(ZrFileChanMessage::kGetFile, channel), m_answer(answer) {}
  void handleRecord(const ZrMessageHeader&, std::unique_ptr<ZrFileChanStatus> status, ZrConnection*) override {
    m_answer.observed.update([&] { m_answer.statuses.push_back(*status); });
  }
  void handleFileData(ZrMessage&, ZrConnection*, ZrBufPosition&, uint64_t, uint64_t count) override {
    m_answer.observed.update([&] {
      m_answer.filePart = true;
      m_answer.fileBytes += count;
    });
  }

 private:
  Answer& m_answer;
};

class ZrFileServingTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  // A service group whose version kKey has the total size, held with
  // `stored` bytes on disk (none stored and not held when stored < 0;
  // held with nothing stored when stored is kHeldButMissing).
  void storeServiceGroup(const ZrDsId& path, int64_t total, int64_t stored) {
    ZrFileGroup group;
    group.setDsId(path);
    ZrFileInfo version;
    version.setTotalSize(total);
    if (stored == kHeldButMissing) {
      version.setLocalSize(total);
      version.setHaveLocalCopy(true);
      version.setPresentOnServer(true);
    } else if (stored >= 0) {
      // Where the service keeps the version's bytes.
      std::wstring key;
      std::wstring storageClass;
      ASSERT_EQ(pair.serviceStorage().storageKeyOf(path, kKey, key, storageClass), 0);
      const std::wstring file = key.substr(kFileScheme.size());
      std::filesystem::create_directories(std::filesystem::path(zr::toNarrow(file)).parent_path());
      std::ofstream(zr::toNarrow(file), std::ios::binary) << std::string(static_cast<size_t>(stored), 'x');
      version.setStorageKey(key);
      version.setLocalSize(stored);
      version.setHaveLocalCopy(true);
    }
    group.getGlobalMap()[kKey] = version;
    group.setLastKey(kKey);
    ASSERT_EQ(pair.serviceVolume().saveRecord(superToken(), group.getRecord(), 0), ZrVolume::OK);
  }
  void request(const ZrDsId& path, const std::wstring& key, int64_t offset, int64_t bytes, Answer& answer) {
    ZrFileChannel& client = pair.client();
    ZrFileMsg body(path, key, offset, bytes, nullptr);
    client.sendRequest(ZrFileChanMessage::makeRequest(client, ZrFileChanMessage::kGetFile, body),
                       std::make_unique<RecordingAnswer>(&client, answer), nullptr, true);
  }
  int64_t counted(int32_t status, int32_t errorNumber) {
    auto* counter = dynamic_cast<ZrFileChannelCounter*>(pair.service()->getMetrics());
    return counter != nullptr ? counter->get(status, errorNumber) : -1;
  }

  // The answers outlive the connection, whose threads write them.
  std::deque<Answer> answers;
  zrtest::FileChannelPair pair;
};

ZR_THREADED_SUITE(ZrFileServingTest);

TEST_F(ZrFileServingTest, RequestsAreServedOrRefusedByTheServingRules) {
  const ZrDsId hundred = groupIn(zrtest::kPairUserId, L"hundred");
  const ZrDsId notHeld = groupIn(zrtest::kPairUserId, L"notheld");
  const ZrDsId empty = groupIn(zrtest::kPairUserId, L"empty");
  const ZrDsId shortFile = groupIn(zrtest::kPairUserId, L"short");
  const ZrDsId others = groupIn(kOtherUserId, L"theirs");
  const ZrDsId missing = groupIn(zrtest::kPairUserId, L"missing");
  storeServiceGroup(missing, 100, kHeldButMissing);
  storeServiceGroup(hundred, 100, 100);
  storeServiceGroup(notHeld, 100, -1);
  storeServiceGroup(empty, 0, 0);
  storeServiceGroup(shortFile, 100, 50);
  storeServiceGroup(others, 100, 100);

  struct Case {
    const char* name;
    ZrDsId path;
    std::wstring key;
    int64_t offset;
    int64_t bytes;
    int32_t code;  // 0: served
    const wchar_t* text;
    int32_t errorNumber;
    uint64_t servedBytes;
  };
  const Case cases[] = {
      // Answered with a status; the connection serves the cases after it.
      {"held, its stored file gone", missing, kKey, 0, -1, 3, L"file not available", 0, 0},
      {"the last 10 bytes", hundred, kKey, 90, 10, 0, L"", 0, 10},
      {"one byte too many", hundred, kKey, 90, 11, 3, L"invalid request length/offset", 0, 0},
      {"offset at the end", hundred, kKey, 100, -1, 3, L"invalid offset", 0, 0},
      {"the rest of the file", hundred, kKey, 40, -1, 0, L"", 0, 60},
      {"offset -1", hundred, kKey, -1, 10, 3, L"invalid offset -1", 0, 0},
      {"no such version", hundred, L"!99_9", 0, -1, 3, L"invalid group key", 0, 0},
      {"no such group", groupIn(zrtest::kPairUserId, L"nogroup"), kKey, 0, -1, 3, L"FileInfo not found", 0, 0},
      {"held without its bytes", notHeld, kKey, 0, -1, 3, L"file not available", 0, 0},
      {"size 0, length 0", empty, kKey, 0, 0, 0, L"", 0, 0},
      {"size 0, to the end", empty, kKey, 0, -1, 0, L"", 0, 0},
      {"stored file shorter than the version", shortFile, kKey, 0, 100, 3, L"file not available", 0, 0},
      {"another user's group", others, kKey, 0, -1, 2, L"access denied", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = counted(c.code, c.errorNumber);
    // Kept to the end: a served reply's handler stays registered until the
    // channel closes.
    Answer& answer = answers.emplace_back();
    request(c.path, c.key, c.offset, c.bytes, answer);
    if (c.code == 0) {
      // Served: counted once the reply is on its way, and the bytes arrive
      // (a file part of 0 bytes may arrive as no piece at all).
      ASSERT_TRUE(answer.observed.waitUntil([&] { return counted(0, 0) == before + 1; }));
      if (c.servedBytes > 0) {
        ASSERT_TRUE(answer.observed.waitFor([&] { return answer.fileBytes == c.servedBytes; }));
      }
      answer.observed.update([&] { EXPECT_TRUE(answer.statuses.empty()); });
    } else {
      ASSERT_TRUE(answer.observed.waitFor([&] { return !answer.statuses.empty(); }));
      answer.observed.update([&] {
        EXPECT_EQ(answer.statuses[0].getStatus(), c.code);
        EXPECT_EQ(answer.statuses[0].getDescrip(), c.text);
        EXPECT_FALSE(answer.filePart);
      });
      EXPECT_EQ(counted(c.code, c.errorNumber), before + 1);
    }
  }
  EXPECT_EQ(pair.service()->getPendingFileReplyCount(), 0u);
}

// A version names its bytes with a storage key its record holds, which a
// client may have written: the service serves only the bytes it keeps for
// that group and version, and the file another key names stays unread.
TEST_F(ZrFileServingTest, AStorageKeyTheRecordNamesIsNeverServed) {
  const std::string secret(100, 's');
  const std::vector<zrtest::ForgedKey> forged =
      zrtest::forgedKeys(pair.serviceStorage(), pair.clientFolder(), zrtest::kPairUserId, kOtherUserId, kKey);
  for (size_t i = 0; i < forged.size(); ++i) {
    const zrtest::ForgedKey& c = forged[i];
    SCOPED_TRACE(c.name);
    zrtest::writeBytes(c.key.substr(kFileScheme.size()), secret);
    // A version of alice's own, held and present, whose key is the forged one.
    const ZrDsId mine = groupIn(zrtest::kPairUserId, L"forged" + std::to_wstring(i));
    ZrFileGroup group;
    group.setDsId(mine);
    ZrFileInfo& version = group.getGlobalMap()[kKey];
    version.setTotalSize(static_cast<int64_t>(secret.size()));
    version.setLocalSize(static_cast<int64_t>(secret.size()));
    version.setStorageKey(c.key);
    version.setHaveLocalCopy(true);
    version.setPresentOnServer(true);
    group.setLastKey(kKey);
    ASSERT_EQ(pair.serviceVolume().saveRecord(superToken(), group.getRecord(), 0), ZrVolume::OK);

    Answer& answer = answers.emplace_back();
    request(mine, kKey, 0, -1, answer);
    ASSERT_TRUE(answer.observed.waitFor([&] { return !answer.statuses.empty() || answer.filePart; }));
    answer.observed.update([&] {
      EXPECT_FALSE(answer.filePart);
      ASSERT_EQ(answer.statuses.size(), 1u);
      EXPECT_EQ(answer.statuses[0].getStatus(), ZrFileChanStatus::kInvalid);
      EXPECT_EQ(answer.statuses[0].getDescrip(), L"file not available");
    });
    EXPECT_EQ(zrtest::readBytes(c.key.substr(kFileScheme.size())), secret);
  }
  EXPECT_TRUE(pair.fileReplyOffsets().empty());
}

TEST_F(ZrFileServingTest, AFileReplyTheChannelDidNotApproveIsNotSent) {
  const ZrDsId path = groupIn(zrtest::kPairUserId, L"secret");
  storeServiceGroup(path, 100, 100);
  ZrFileChannel* service = pair.service();
  const ZrConnectionRef connection = service->getConnection();
  ASSERT_TRUE(connection);
  std::wstring storageKey;
  std::wstring storageClass;
  ASSERT_EQ(pair.serviceStorage().storageKeyOf(path, kKey, storageKey, storageClass), 0);
  // Built as serving builds it, but sent past sendFileReply.
  ZrFileChanStatus ok(ZrFileChanStatus::kOk, std::wstring());
  service->sendMessage(ZrFileChanMessage::makeFileReply(*service, ok, storageKey, 0, 100, -5), nullptr, true);
  // The service's connection gives up rather than open the file.
  zrtest::Observed wait;
  EXPECT_TRUE(wait.waitUntil([&] { return connection->isTeardownScheduled(); }));
  EXPECT_TRUE(pair.fileReplyOffsets().empty());
}

}  // namespace
}  // namespace zrfileserving_test

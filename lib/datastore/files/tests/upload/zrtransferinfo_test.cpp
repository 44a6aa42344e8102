// The transfer info: which bracket a file size falls into, the rate each
// bracket learns from its samples (the running mean, then the mean of the
// last 100), the time left and its text, pending bytes that would go below
// zero, the status line, and the saving and loading of the rates through a
// local volume (the round trip, the one-minute spacing of saves, and the
// saved objects that are not used).

#include "upload/zrtransferinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"
#include "transfer/zrtransferrates.h"
#include "util/zrclock.h"

namespace zrtransferinfo_test {
namespace {

using namespace zrlocalvolumetest;

constexpr uint32_t kVolumeId = 7;
constexpr int32_t kUserBucket = zrtest::kRigUserId;
constexpr int64_t kLargeFile = 4000000;  // bracket 5
constexpr int64_t kSmallFile = 1000;     // bracket 0

ZrLogger* infoLog() { return zrGetLogger(L"datastore.transfer_info"); }

ZrDsId uploadRatesDsId() {
  ZrDsId id;
  ZrDsIdManager::instance()->getUploadTransferRatesDsId(id, kUserBucket);
  return id;
}

// A transfer info over a local volume in memory, on a manual clock.
class ZrTransferInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTypes();
    openSeeded(m_rig, m_store, kVolumeId, false, {});
  }
  void TearDown() override { m_rig.volume.reset(); }

  std::unique_ptr<ZrTransferInfo> makeInfo() {
    return std::make_unique<ZrTransferInfo>(L"UploadInfo", m_rig.volume.get());
  }
  void store(ZrDatastoreObject& object, const ZrDsId& at) {
    object.setDsId(at);
    ZrRecord record = object.getRecord();
    ASSERT_EQ(ZrVolume::OK, m_rig.volume->saveRecord(superUser(), record, 0));
  }
  // The rates saved at the upload DsId; empty when none.
  std::vector<int64_t> storedRates() {
    std::unique_ptr<ZrDatastoreObject> object;
    if (readObjectLocked(*m_rig.volume, uploadRatesDsId(), object) != ZrVolume::OK) return {};
    auto* rates = dynamic_cast<ZrTransferRates*>(object.get());
    EXPECT_NE(rates, nullptr);
    if (rates == nullptr) return {};
    EXPECT_EQ(rates->getAccessFlags(), ZrTransferRates::kTransferRatesAccessFlags);
    return rates->getRates();
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  MemStore m_store;
  VolumeRig m_rig;
};

ZR_THREADED_SUITE(ZrTransferInfoTest);

TEST_F(ZrTransferInfoTest, FileSizesFallIntoSixBrackets) {
  auto info = makeInfo();
  const std::pair<int64_t, size_t> cases[] = {
      {0, 0},      {15999, 0},  {16000, 1},  {63999, 1},   {64000, 2},   {127999, 2},
      {128000, 3}, {511999, 3}, {512000, 4}, {2047999, 4}, {2048000, 5}, {int64_t{1} << 40, 5},
  };
  for (const auto& [size, bracket] : cases) EXPECT_EQ(info->bracketOf(size), bracket) << size;
}

TEST_F(ZrTransferInfoTest, TimeLeftDividesEachBracketByItsRate) {
  auto info = makeInfo();
  EXPECT_EQ(info->getTimeLeft(), 0u);
  info->addBytes(kLargeFile, 640000);
  EXPECT_EQ(info->getTimeLeft(), 10u);
  // Each bracket rounds down on its own: 63999 bytes at 64000 B/s add nothing.
  info->addBytes(kSmallFile, 63999);
  EXPECT_EQ(info->getTimeLeft(), 10u);
  // A learned rate of 8000 B/s in bracket 0 (1000 bytes in 125 ms).
  info->recordTransfer(kSmallFile, 1000, 125);
  EXPECT_EQ(info->getBracket(0).rate(), 8000);
  EXPECT_EQ(info->getTimeLeft(), 10u + 62999u / 8000u);
  EXPECT_EQ(info->getPendingBytes(), 640000 + 63999 - 1000);
}

TEST_F(ZrTransferInfoTest, ABracketAveragesItsLastHundredSamples) {
  auto info = makeInfo();
  info->addBytes(kLargeFile, int64_t{1} << 30);
  // Running mean over the first samples: 1000, then (1000 + 3000) / 2.
  info->recordTransfer(kLargeFile, 1000, 1000);
  EXPECT_EQ(info->getBracket(5).average, 1000);
  info->recordTransfer(kLargeFile, 3000, 1000);
  EXPECT_EQ(info->getBracket(5).average, 2000);
  for (int i = 2; i < 100; ++i) info->recordTransfer(kLargeFile, 2000, 1000);
  EXPECT_EQ(info->getBracket(5).average, 2000);
  EXPECT_EQ(info->getBracket(5).samples.size(), 100u);
  // The 101st sample replaces the oldest (1000): +(101000 - 1000) / 100.
  info->recordTransfer(kLargeFile, 101000, 1000);
  EXPECT_EQ(info->getBracket(5).average, 3000);
  EXPECT_EQ(info->getBracket(5).samples.size(), 100u);
  EXPECT_EQ(info->getBracket(5).samples.front(), 3000);
  // Other brackets learned nothing.
  EXPECT_EQ(info->getBracket(4).rate(), ZrTransferInfo::kDefaultRate);
}

TEST_F(ZrTransferInfoTest, PendingBytesOfABracketStopAtZero) {
  auto info = makeInfo();
  zrtest::LogCapture log(infoLog(), ZR_LOG_DEBUG3);
  info->addBytes(kSmallFile, 100);

  info->removeBytes(kSmallFile, 300);
  EXPECT_EQ(info->getBracket(0).pending, 0);
  EXPECT_EQ(info->getPendingBytes(), -200);  // the total is not clamped
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"byte transferring dropped below zero"), 1u);

  // A transfer with no time gives no sample; a negative time is an error.
  info->addBytes(kSmallFile, 100);
  info->recordTransfer(kSmallFile, 40, 0);
  EXPECT_FALSE(zrtest::anyLineContains(log.lines(), L"negative elapsed time"));
  info->recordTransfer(kSmallFile, 40, -5);
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(), L"negative elapsed time"));
  EXPECT_EQ(info->getBracket(0).pending, 20);
  EXPECT_TRUE(info->getBracket(0).samples.empty());
  info->recordTransfer(kSmallFile, 50, 10);
  EXPECT_EQ(info->getBracket(0).pending, 0);
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"byte transferring dropped below zero"), 2u);
  EXPECT_EQ(info->getBracket(0).samples.size(), 1u);
}

TEST_F(ZrTransferInfoTest, TimeLeftText) {
  const std::pair<uint64_t, const wchar_t*> cases[] = {
      {0, L"0 sec"},
      {60, L"60 sec"},
      {61, L"1 min 1 sec"},
      {3600, L"60 min 0 sec"},
      {3661, L"1 hr 1 min 1 sec"},
      {7260, L"2 hr 60 sec"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ZrTransferInfo::formatTimeLeft(seconds), text) << seconds;
}

TEST_F(ZrTransferInfoTest, TheStatusLineIsWrittenOnceMoreWhenNothingIsLeft) {
  auto info = makeInfo();
  zrtest::LogCapture log(infoLog(), ZR_LOG_DEBUG1);
  info->logAndSaveRates();
  EXPECT_TRUE(log.lines().empty());

  info->addBytes(kLargeFile, 128000);
  info->logAndSaveRates();
  EXPECT_TRUE(zrtest::anyLineContains(log.lines(),
                                      L"UploadInfo: bytes = 128000. bracket:bytes:rate = 0:0:64000, 1:0:64000, "
                                      L"2:0:64000, 3:0:64000, 4:0:64000, 5:128000:64000. time left = 2 sec"));
  info->removeBytes(kLargeFile, 128000);
  log.clear();
  info->logAndSaveRates();
  EXPECT_EQ(zrtest::countLinesContaining(log.lines(), L"UploadInfo: bytes = 0."), 1u);
  log.clear();
  info->logAndSaveRates();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ZrTransferInfoTest, LearnedRatesAreSavedAndSeedTheNextRun) {
  {
    auto info = makeInfo();
    info->loadRates(uploadRatesDsId());             // nothing saved yet: silent
    info->recordTransfer(kSmallFile, 1000, 125);    // bracket 0 learns 8000
    info->recordTransfer(kLargeFile, 64000, 1000);  // bracket 5 learns 64000
    info->logAndSaveRates();
    info->waitForSaves();
  }
  const std::vector<int64_t> saved = {8000, 64000, 64000, 64000, 64000, 64000};
  ASSERT_EQ(storedRates(), saved);

  auto next = makeInfo();
  next->loadRates(uploadRatesDsId());
  EXPECT_EQ(next->getBracket(0).defaultRate, 8000);
  EXPECT_EQ(next->getBracket(0).average, 8000);
  EXPECT_EQ(next->getBracket(0).samples, std::deque<int64_t>(ZrTransferInfo::kSeedSamples, 8000));
  // A saved 64000 seeds no samples.
  EXPECT_TRUE(next->getBracket(5).samples.empty());
  EXPECT_EQ(next->getBracket(5).average, 0);
  next->addBytes(kSmallFile, 16000);
  EXPECT_EQ(next->getTimeLeft(), 2u);
  // The seeded samples count in the mean: (10 * 8000 + 19000) / 11.
  next->recordTransfer(kSmallFile, 19000, 1000);
  EXPECT_EQ(next->getBracket(0).average, 9000);
}

TEST_F(ZrTransferInfoTest, RatesAreSavedAtMostOnceAMinute) {
  auto info = makeInfo();
  info->logAndSaveRates();  // no DsId yet: nothing to save
  info->waitForSaves();
  EXPECT_TRUE(storedRates().empty());

  const std::vector<int64_t> defaults(ZrTransferInfo::kBracketCount, ZrTransferInfo::kDefaultRate);
  std::vector<int64_t> learned = defaults;
  learned[0] = 8000;
  info->loadRates(uploadRatesDsId());
  info->logAndSaveRates();  // the first call saves at once
  info->waitForSaves();
  EXPECT_EQ(storedRates(), defaults);

  info->addBytes(kSmallFile, 1000);
  info->recordTransfer(kSmallFile, 1000, 125);
  m_clock.advance(std::chrono::milliseconds(ZrTransferInfo::kSaveIntervalMillis));
  info->logAndSaveRates();
  info->waitForSaves();
  EXPECT_EQ(storedRates(), defaults);

  m_clock.advance(std::chrono::milliseconds(1));
  info->logAndSaveRates();
  info->waitForSaves();
  EXPECT_EQ(storedRates(), learned);
}

TEST_F(ZrTransferInfoTest, SavedRatesThatDoNotFitAreNotUsed) {
  ZrTransferRates fiveRates;
  fiveRates.setRates({1000, 1000, 1000, 1000, 1000});
  ZrTransferRates zeroRate;
  zeroRate.setRates({0, -5, 1000, 1000, 1000, 1000});
  ZrDatastoreObject otherType;
  struct Case {
    const char* name;
    ZrDatastoreObject* stored;
    const wchar_t* line;  // logged at load; null for none
    std::vector<int64_t> defaults;
  };
  const Case cases[] = {
      {"five rates",
       &fiveRates,
       L"previous rates object has different number of brackets. skip using it.",
       {64000, 64000, 64000, 64000, 64000, 64000}},
      {"rates of zero or less", &zeroRate, nullptr, {64000, 64000, 1000, 1000, 1000, 1000}},
      {"another type",
       &otherType,
       L"unable to get upload transfer rates from datastore",
       {64000, 64000, 64000, 64000, 64000, 64000}},
  };
  int index = 0;
  for (const Case& c : cases) {
    const ZrDsId at(L"/zr/12/rates_" + std::to_wstring(index++));
    store(*c.stored, at);
    auto info = makeInfo();
    zrtest::LogCapture log(infoLog(), ZR_LOG_DEBUG3);
    info->loadRates(at);
    if (c.line != nullptr) {
      EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line)) << c.name;
    }
    for (size_t i = 0; i < ZrTransferInfo::kBracketCount; ++i) {
      EXPECT_EQ(info->getBracket(i).rate(), c.defaults[i]) << c.name << " bracket " << i;
    }
    info->addBytes(kSmallFile, 64000);
    EXPECT_EQ(info->getTimeLeft(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace zrtransferinfo_test

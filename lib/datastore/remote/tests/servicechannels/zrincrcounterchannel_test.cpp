// The counter increment channel over a loopback connection: a logged-in
// peer increments its own server sync counter (made at 1, then counting
// up, 64-bit values kept), and nothing else: every other DsId is refused
// with a status and leaves the datastore as it was; a DsId that holds no
// counter answers 0; a body that does not parse is refused with status 3
// and the channel goes on serving.

#include "servicechannels/zrincrcounterchannel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "db/zrmemdatabase.h"
#include "dsid/zrdsidmanager.h"
#include "dsobject/zrdatastoreobject.h"
#include "exception/zrexception.h"
#include "response/zrdatastorecounter.h"
#include "servicechannels/zrbootstrapmsg.h"
#include "servicechannels/zrincrcounterrequest.h"
#include "servicechannels/zrincrcounterresponse.h"
#include "servicechannels/zrservicechanneltestsupport.h"
#include "test_support/zrthreadedsuite.h"

namespace zrincrcounterchannel_test {
namespace {

using namespace zrservicechanneltest;

// Each test drives the channel through a client end logged in by name and judges a request by its
// Outcome, which holds an answer or else a status. The volume behind the service is also reached
// directly with a super-user token, so a test can seed or inspect records without going through
// the channel's own checks. SetUp serves a new in-memory database for every test, so a counter is
// missing until a step of the same test makes it, and exact values such as 1 can be expected.
ZrDsId serverSyncCounter(int32_t bucket, uint32_t number) {
  ZrDsId path;
  ZrDsIdManager::instance()->getServerSyncCounterDsId(path, bucket, number);
  return path;
}

// Used only for calls made straight on the volume; requests through the channel run under the
// peer's login instead.
ZrAuthToken superUser() {
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  return token;
}

class ZrIncrCounterChannelTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    serveVolume(std::make_unique<ZrMemDatabase>());
  }
  // Takes any ZrObject, so that a body of the wrong type can be sent under the request's message
  // type. The overload for a path wraps it in a proper request and ends here.
  Outcome<icc::ZrIncrCounterResponse> increment(ZrMessageChannel& channel, ZrObject& body) {
    return ask<icc::ZrIncrCounterResponse>(channel, *m_errors, body, ZrIncrCounterChannel::kRequestType,
                                           ZrIncrCounterChannel::kResponseType);
  }
  Outcome<icc::ZrIncrCounterResponse> increment(ZrMessageChannel& channel, const ZrDsId& counter) {
    icc::ZrIncrCounterRequest request(counter);
    return increment(channel, request);
  }
  // Whether the volume holds a record at the path; a path it refuses holds
  // none.
  bool stored(const ZrDsId& path) {
    std::unique_ptr<ZrRecord> record;
    // A path can be turned down by a status or by an exception, and both count as "no record".
    // Without the catch, one of the odd paths in the refusal table could end the test early.
    try {
      return m_volume.volume->getRecord(superUser(), path, record) == ZrVolume::OK;
    } catch (const ZrException&) {
      return false;
    }
  }
};

ZR_THREADED_SUITE(ZrIncrCounterChannelTest);

TEST_F(ZrIncrCounterChannelTest, ThePeersOwnSyncCounterStartsAtOneAndKeeps64Bits) {
  ClientChannel& channel = openClient(ZrIncrCounterChannel::kTypeName, L"alice");
  const ZrDsId counter = serverSyncCounter(kAlice, 7);
  // Nothing is seeded: the first request makes the counter and must answer 1, not 2, so making it
  // does not also increment it.
  for (int64_t expected : {1, 2, 3}) {
    Outcome<icc::ZrIncrCounterResponse> outcome = increment(channel, counter);
    ASSERT_NE(outcome.answer, nullptr);
    EXPECT_EQ(outcome.answer->getValue(), expected);
  }
  // A counter past 2^32 travels whole.
  const ZrDsId big = serverSyncCounter(kAlice, 8);
  std::unique_ptr<ZrDatastoreCounter> seeded;
  constexpr int64_t kBig = (int64_t{1} << 32) + 5;
  // The counter is still missing, so this makes it at kBig itself, 4294967296 + 5 = 4294967301,
  // and the request below answers 4294967302. Cut to 32 bits, that answer would be 6.
  ASSERT_EQ(m_volume.volume->incrCounter(superUser(), big, kBig, 1, seeded), ZrVolume::OK);
  Outcome<icc::ZrIncrCounterResponse> outcome = increment(channel, big);
  ASSERT_NE(outcome.answer, nullptr);
  EXPECT_EQ(outcome.answer->getValue(), kBig + 1);
  EXPECT_TRUE(m_errors->statuses().empty());
}

TEST_F(ZrIncrCounterChannelTest, EveryOtherDsIdIsRefusedAndLeftAlone) {
  ClientChannel& channel = openClient(ZrIncrCounterChannel::kTypeName, L"alice");
  ZrDsId volumeCounter;
  ZrDsIdManager::instance()->getVolumeCounterDsId(volumeCounter);
  ZrDsId clientCounter;
  // Same user and number as the first row of the table, so only the kind of counter differs.
  ZrDsIdManager::instance()->getClientSyncCounterDsId(clientCounter, kAlice, 7);
  struct Case {
    const wchar_t* what;
    ZrDsId path;
    bool taken;
  };
  // The paths written out by hand each depart in one respect from the form
  // /zr/41/7_server_sync_ctr. 4294967295 is the largest 32-bit number and is taken; 4294967296 is
  // one more and would wrap to 0 if it were cut instead of refused.
  const Case cases[] = {
      {L"own server sync counter", serverSyncCounter(kAlice, 7), true},
      {L"own, another volume number", serverSyncCounter(kAlice, 4294967295u), true},
      {L"another user's server sync counter", serverSyncCounter(kBob, 7), false},
      {L"own client sync counter", clientCounter, false},
      {L"the volume id counter", volumeCounter, false},
      {L"the own bucket", ZrDsId(L"/zr/41"), false},
      {L"leading zero", ZrDsId(L"/zr/41/07_server_sync_ctr"), false},
      {L"number past 32 bits", ZrDsId(L"/zr/41/4294967296_server_sync_ctr"), false},
      {L"no number", ZrDsId(L"/zr/41/_server_sync_ctr"), false},
      {L"another root", ZrDsId(L"/other/41/7_server_sync_ctr"), false},
      {L"deeper below the bucket", ZrDsId(L"/zr/41/x/7_server_sync_ctr"), false},
      {L"the bucket with a leading zero", ZrDsId(L"/zr/041/7_server_sync_ctr"), false},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome<icc::ZrIncrCounterResponse> outcome = increment(channel, c.path);
    if (outcome.answer) {
      ++taken;
      EXPECT_TRUE(c.taken);
      // 0 is the answer for a record that is no counter, so at least 1 shows that a counter was
      // really moved.
      EXPECT_GE(outcome.answer->getValue(), 1);
    } else {
      ++refused;
      EXPECT_FALSE(c.taken);
      EXPECT_EQ(outcome.status, ZrIncrCounterChannel::kRefusedStatus);
      // Holds because no refused path is seeded beforehand; a row naming an existing record would
      // fail here even when refused.
      EXPECT_FALSE(stored(c.path)) << "a refused request changed the datastore";
    }
  }
  // The totals cover all 12 rows, so a row added to the table has to change one of them.
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(refused, 10);
  // Bob's own counter is his to increment, and still new.
  ClientChannel& bobs = openClient(ZrIncrCounterChannel::kTypeName, L"bob");
  // The same path was refused to alice above; had her request made the counter, this answer would
  // be 2.
  Outcome<icc::ZrIncrCounterResponse> outcome = increment(bobs, serverSyncCounter(kBob, 7));
  ASSERT_NE(outcome.answer, nullptr);
  EXPECT_EQ(outcome.answer->getValue(), 1);
}

TEST_F(ZrIncrCounterChannelTest, AnObjectThatIsNoCounterAnswersZero) {
  ClientChannel& channel = openClient(ZrIncrCounterChannel::kTypeName, L"alice");
  const ZrDsId counter = serverSyncCounter(kAlice, 9);
  // A plain datastore object stored under alice's own counter path: the path passes the ownership
  // check, and only the stored type is wrong.
  ZrDatastoreObject plain;
  plain.setDsId(counter);
  ZrRecord record = plain.getRecord();
  ASSERT_EQ(m_volume.volume->saveRecord(superUser(), record, 0), ZrVolume::OK);
  Outcome<icc::ZrIncrCounterResponse> outcome = increment(channel, counter);
  ASSERT_NE(outcome.answer, nullptr);
  EXPECT_EQ(outcome.answer->getValue(), 0);
}

TEST_F(ZrIncrCounterChannelTest, AMalformedBodyIsRefusedAndTheChannelGoesOn) {
  ClientChannel& channel = openClient(ZrIncrCounterChannel::kTypeName, L"alice");
  // A well-formed object, but not the one expected under this request type.
  ZrBootstrapMsg wrongType(0);
  EXPECT_EQ(increment(channel, wrongType).status, 3);
  Outcome<icc::ZrIncrCounterResponse> outcome = increment(channel, serverSyncCounter(kAlice, 7));
  ASSERT_NE(outcome.answer, nullptr);
  // 1 also shows that the refused request moved no counter.
  EXPECT_EQ(outcome.answer->getValue(), 1);
}

}  // namespace
}  // namespace zrincrcounterchannel_test

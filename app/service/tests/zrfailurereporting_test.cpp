// Failure reporting against the real nimbulark-service binary: the service
// publishes the failure reporters' configuration in its public bucket,
// readable by every user and writable by none; a client's upload failure
// reporter, wired as the sync manager wires it but over a remote volume,
// reads that configuration over the relay, weighs one version's repeated
// failures by it and saves its report into the user's bucket on the
// service, where another connection of the user reads it back and another
// user cannot.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acl/zracl.h"
#include "dsid/zrdsid.h"
#include "login/zrauthtoken.h"
#include "object/zrobject.h"
#include "object/zrobjectmanager.h"
#include "record/zrrecord.h"
#include "remotevolume/zrremotevolume.h"
#include "session/zrdatastoresession.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "transfer/zrclientfailurereporterconfigobject.h"
#include "transfer/zrclientfiletransferfailurereportobject.h"
#include "upload/zrclientfailurereporterconfigurator.h"
#include "upload/zrclientfailurereportsaver.h"
#include "upload/zrclientfiletransferfailurereporter.h"
#include "upload/zrstoringtransferfailurereporter.h"
#include "volume/zrvolume.h"
#include "workspace/zrworkspaceidrepository.h"
#include "zrremoteclient.h"
#include "zrserviceprocess.h"
#include "zrservicepublicbucket.h"
#include "zrservicetestsupport.h"

namespace zrfailurereporting_test {
namespace {

using Client = zrtest::RemoteClient;
using Report = ZrClientFileTransferFailureReportObject;
using zrtest::ServiceProcess;
using zrtest::waitUntil;

using zrtest::kOtherPassword;
using zrtest::kOtherUser;
// A failure status the published configuration weighs.
constexpr int32_t kFailureStatus = 5;

ZrAuthToken tokenFor(int32_t userId) {
  ZrAuthToken token;
  token.setUserId(userId);
  return token;
}

using StoringReporter = zrtest::StoringTransferFailureReporter;

class ZrServiceFailureReportingTest : public zrtest::ServiceTestBase {
 protected:
  // The first start, then a restart with a second user added.
  void startWithSecondUser(ServiceProcess& service) {
    startService(service);
    m_password = zrtest::printedPassword(service.stdoutText());
    ASSERT_FALSE(m_password.empty());
    expectCleanStop(service);
    ASSERT_NO_FATAL_FAILURE(addUser(kOtherUser, kOtherPassword));
    startService(service);
  }
  std::unique_ptr<Client> newClient(const ServiceProcess& service, const std::wstring& user,
                                    const std::string& password) {
    auto client = std::make_unique<Client>(service, user, password);
    EXPECT_TRUE(waitUntil([&] { return client->allOpen(); }));
    EXPECT_GT(client->userId(), 0);
    return client;
  }

  std::string m_password;
};

ZR_THREADED_SUITE(ZrServiceFailureReportingTest);

TEST_F(ZrServiceFailureReportingTest, ThePublishedConfigurationDecidesAndTheReportReachesTheService) {
  ServiceProcess service;
  ASSERT_NO_FATAL_FAILURE(startWithSecondUser(service));
  const std::wstring testUser = zr::fromNarrow(zrtest::kServiceTestUser);
  std::unique_ptr<Client> client = newClient(service, testUser, m_password);
  std::unique_ptr<Client> reader = newClient(service, testUser, m_password);
  std::unique_ptr<Client> other = newClient(service, kOtherUser, kOtherPassword);
  const int32_t me = client->userId();
  const int32_t them = other->userId();
  ASSERT_NE(me, them);

  {
    // Wired as the sync manager wires its upload reporter, with sessions on
    // the client's remote volume.
    ZrWorkspaceIdRepository workspaceIds;
    const ZrDsId workspace = zrtest::recordPath(me, L"ws_1");
    ASSERT_TRUE(workspaceIds.setWorkspaceId(workspace));
    ZrClientFailureReporterConfigurator::Options configuratorOptions;
    configuratorOptions.publicBucketId = [] { return ZrServicePublicBucket::kPublicBucketId; };
    ZrClientFailureReporterConfigurator configurator(configuratorOptions);
    auto saver = std::make_shared<ZrClientFailureReportSaver>(nullptr);
    ZrClientFailureReporter::Options options;
    options.makeSession = [&] {
      return std::make_shared<ZrDatastoreSession>(&client->remote(), ZrThreadTaskManager::getDefault());
    };
    options.userId = [me] { return me; };
    options.workspaceIds = &workspaceIds;
    StoringReporter reporter(L"upload", options);
    reporter.setConfigurator(&configurator);
    reporter.setSaver(saver);
    reporter.connect();
    ASSERT_TRUE(waitUntil([&] { return reporter.isStarted(); }));

    // The published criterion and weights arrive over the relay.
    const std::vector<ZrClientFileTransferFailureReporter::Criterion> published{
        {ZrServicePublicBucket::kReportSpanSeconds, ZrServicePublicBucket::kReportThreshold}};
    ASSERT_TRUE(waitUntil([&] { return reporter.getCriteria() == published; }));
    EXPECT_EQ(reporter.getStatusWeights().size(), static_cast<size_t>(ZrServicePublicBucket::kLastWeighedStatus -
                                                                      ZrServicePublicBucket::kFirstWeighedStatus + 1));

    // One failure short of the threshold sends nothing; the next one does.
    const ZrDsId group = zrtest::recordPath(me, L"fg_7");
    for (int32_t i = 1; i < ZrServicePublicBucket::kReportThreshold; ++i) {
      reporter.reportFailure(group, L"k1", kFailureStatus);
    }
    reporter.reportFailure(group, L"k2", kFailureStatus);  // another version
    EXPECT_TRUE(reporter.saved().empty());
    reporter.reportFailure(group, L"k1", kFailureStatus);
    ASSERT_TRUE(waitUntil([&] { return !reporter.saved().empty(); }));
    ASSERT_EQ(reporter.saved().size(), 1u);
    EXPECT_EQ(reporter.getLastSaveStatus(), ZrVolume::OK);
    const ZrDsId stored = reporter.saved()[0];
    EXPECT_EQ(ZrDsId::findBucketId(stored), me);

    // Another connection of the user reads the report from the service.
    std::unique_ptr<ZrRecord> record;
    ASSERT_EQ(reader->remote().getRecord(tokenFor(me), stored, record), ZrVolume::OK);
    ASSERT_NE(record, nullptr);
    const std::unique_ptr<ZrObject> object = ZrObjectManager::instance().createFromRecord(*record);
    const auto* report = dynamic_cast<const Report*>(object.get());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->getWorkspaceDsId(), workspace);
    EXPECT_EQ(report->getUserId(), static_cast<uint32_t>(me));
    EXPECT_EQ(report->getGroupId(), group);
    EXPECT_EQ(report->getVersionKey(), L"k1");
    EXPECT_EQ(report->getDescription(), L"upload");
    EXPECT_EQ(report->getTimeSpanMillis(), int64_t{ZrServicePublicBucket::kReportSpanSeconds} * 1000);
    EXPECT_EQ(report->getWeightThreshold(), ZrServicePublicBucket::kReportThreshold);
    ASSERT_EQ(report->getFailures().size(), 1u);
    EXPECT_EQ(report->getFailures()[0].getStatus(), kFailureStatus);
    EXPECT_EQ(report->getFailures()[0].getCount(), static_cast<uint32_t>(ZrServicePublicBucket::kReportThreshold));

    // Another user cannot read it.
    std::unique_ptr<ZrRecord> foreign;
    EXPECT_EQ(other->remote().getRecord(tokenFor(them), stored, foreign), ZrVolume::ACCESS_DENIED);
  }

  // Every user reads the published configuration; none may change it, its
  // folder or the access list that publishes it.
  const ZrDsId configPath = ZrServicePublicBucket::failureReportConfigDsId();
  const ZrDsId aclPath =
      ZrAcl::getAclDsId(ZrServicePublicBucket::kPublicBucketId, std::wstring(ZrAcl::kPublicPrincipal));
  const ZrDsId folderPath = ZrServicePublicBucket::publishedFolderDsId();
  int refused = 0;
  int taken = 0;
  for (Client* user : {client.get(), other.get()}) {
    const ZrAuthToken token = tokenFor(user->userId());
    std::unique_ptr<ZrRecord> config;
    ASSERT_EQ(user->remote().getRecord(token, configPath, config), ZrVolume::OK);
    ASSERT_NE(config, nullptr);
    ZrClientFailureReporterConfigObject published;
    published.load(*config);
    EXPECT_EQ(published.getConfigXml(), ZrServicePublicBucket::failureReportConfigXml());

    published.setConfigXml(L"<config><storage/></config>");
    for (const ZrDsId& path : {configPath, aclPath, folderPath}) {
      SCOPED_TRACE(zr::toNarrow(path.getPath()));
      published.setDsId(path);
      ZrRecord attempt = published.getRecord();
      const int32_t status = user->remote().saveRecord(token, attempt, 0);
      (status == ZrVolume::ACCESS_DENIED ? refused : taken) += 1;
    }
  }
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(taken, 0);
  std::unique_ptr<ZrRecord> after;
  ASSERT_EQ(reader->remote().getRecord(tokenFor(me), configPath, after), ZrVolume::OK);
  ZrClientFailureReporterConfigObject unchanged;
  unchanged.load(*after);
  EXPECT_EQ(unchanged.getConfigXml(), ZrServicePublicBucket::failureReportConfigXml());

  client.reset();
  reader.reset();
  other.reset();
  expectCleanStop(service);
}

}  // namespace
}  // namespace zrfailurereporting_test

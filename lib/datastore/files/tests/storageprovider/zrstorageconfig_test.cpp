// The storage configuration: local providers with their file servers,
// limits and print paths, what a bad element refuses and keeps, and that a
// configured provider stores contents in its file server; storage-service
// providers with their pools, classes, agent and trusted CAs.

#include "storageprovider/zrstorageconfig.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrconfigelementexception.h"
#include "config/zrconfigmanager.h"
#include "config/zrxmlfileparser.h"
#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "log/zrlog.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrstoragemanager.h"
#include "storageprovider/zrstorageserviceprovider.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrstorageservicestandin.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrthrownstoragestatus.h"
#include "text/zrunicode.h"
#include "util/zrpath.h"

namespace zrstorageconfig_test {
namespace {

class ZrStorageConfigTest : public ::testing::Test {
 protected:
  // Configures from the text; the exception's message, or empty.
  std::wstring configure(const std::wstring& xml) {
    ZrXmlFileParser<ZrConfigElement> parser;
    ZrConfigElement* root = parser.parseString(xml);
    EXPECT_NE(parser.getDocument(), nullptr);
    try {
      config.configure(root);
    } catch (const ZrConfigElementException& e) {
      return e.message();
    }
    return std::wstring();
  }
  std::wstring local(const std::wstring& inside) {
    return L"<config><storage><provider type='local'>" + inside + L"</provider></storage></config>";
  }

  zrtest::TempDir dir;
  ZrStorageManager manager;
  ZrStorageConfig config{manager, false};
};

ZR_THREADED_SUITE(ZrStorageConfigTest);

TEST_F(ZrStorageConfigTest, ALocalProviderStoresInItsConfiguredServer) {
  ASSERT_EQ(
      configure(L"<config><agent name='nimbulark-test'/><storage exceptions='false'>"
                L"<provider type='local'><path>" +
                dir.wpath("a") + L"</path><path>" + dir.wpath("b") + L"</path><limit utilization='100'/><print path='" +
                dir.wpath("print") + L"'/></provider></storage></config>"),
      L"");
  ZrLocalStorageProvider* provider = manager.findLocalProvider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getPoolSize(), 2u);
  EXPECT_TRUE(provider->hasFileServer(ZrPath(dir.wpath("b"))));
  EXPECT_EQ(provider->getUtilizationLimit(), 100u);

  // Configured again: the providers are replaced, not added to; a limit
  // without a value is 90; a path names its folder through a property.
  ZrConfigManager::instance()->readProperties(L"StorageConfigTestServer=" + dir.wpath("a"));
  ASSERT_EQ(configure(local(L"<path>${StorageConfigTestServer}</path><limit/>")), L"");
  provider = manager.findLocalProvider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getPoolSize(), 1u);
  EXPECT_EQ(provider->getUtilizationLimit(), ZrStorageConfig::kDefaultUtilization);
  ZrFileGroup group;
  group.setDsId(ZrDsId(L"/zr/12/doc"));
  std::wstring key;
  std::wstring storageClass;
  ASSERT_EQ(manager.createStorageKey(group, L"!1_1", nullptr, key, storageClass), 0);
  EXPECT_EQ(key, L"file://" + dir.wpath("a") + L"/zr/12/doc.!1_1");

  // Without a "storage" element the providers stay.
  ASSERT_EQ(configure(L"<config/>"), L"");
  EXPECT_NE(manager.findLocalProvider(), nullptr);
}

TEST_F(ZrStorageConfigTest, BadElementsAreRefusedAndKeepTheProvidersBeforeThem) {
  struct Case {
    std::wstring inside;
    std::wstring refusal;
  };
  const Case cases[] = {
      {L"<limit utilization='0'/>", L"invalid file server capacity limit"},
      {L"<limit utilization='101'/>", L"invalid file server capacity limit"},
      {L"<limit utilization='-1'/>", L"invalid file server capacity limit"},
      {L"<print path=''/>", L"Empty print path"},
      {L"<print/>", L"Empty print path"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inside);
    const std::wstring message = configure(local(L"<path>" + dir.wpath("a") + L"</path>" + c.inside));
    EXPECT_EQ(message, c.refusal);
    if (!message.empty()) ++refused;
    EXPECT_EQ(manager.findLocalProvider(), nullptr);
  }
  EXPECT_EQ(refused, 5);

  // A good provider before a bad type stays registered.
  EXPECT_EQ(configure(L"<config><storage><provider type='local'><path>" + dir.wpath("a") +
                      L"</path></provider><provider type='Local'/></storage></config>"),
            L"Invalid provider type Local");
  ZrLocalStorageProvider* kept = manager.findLocalProvider();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->hasFileServer(ZrPath(dir.wpath("a"))));
}

TEST_F(ZrStorageConfigTest, AStorageServiceProviderGetsItsPoolClassesAndAgent) {
  struct Case {
    const wchar_t* connectors;
    uint32_t count;
  };
  const Case cases[] = {{L"", 5},      {L"0", 5},       {L"3", 5},       {L"5", 5},    {L"6", 6},
                        {L"999", 999}, {L"1000", 1000}, {L"5000", 1000}, {L"-1", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(zr::toNarrow(c.connectors));
    const std::wstring attribute = *c.connectors ? L" connectors='" + std::wstring(c.connectors) + L"'" : L"";
    ASSERT_EQ(configure(L"<config><storage><provider type='pellucrow-storage-service'" + attribute +
                        L"/></storage></config>"),
              L"");
    auto* provider = dynamic_cast<ZrStorageServiceProvider*>(manager.getProvider(L"pellucrow-storage-service"));
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->pool().count(), c.count);
  }

  ASSERT_EQ(configure(L"<config><agent name='nimbulark-test'/><storage>"
                      L"<provider type='pellucrow-storage-service' plain_http='true'>"
                      L"<class name='basic-file' href='https://first.example/class/basic'/>"
                      L"<class name='basic-file' href='https://second.example/class/basic'/>"
                      L"<class name='prints' href='no-scheme'/>"
                      L"</provider></storage></config>"),
            L"");
  auto* provider = dynamic_cast<ZrStorageServiceProvider*>(manager.getProvider(L"pellucrow-storage-service"));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getStorageClassURL(L"basic-file").getURL(), L"https://first.example/class/basic");
  EXPECT_THROW(provider->getStorageClassURL(L"prints"), ZrStorageException);
  EXPECT_EQ(provider->pool().connector(4).getUserAgent(), "nimbulark-test");
  EXPECT_TRUE(provider->acceptKey(L"http://first.example/files/1"));
}

TEST_F(ZrStorageConfigTest, AClassURLIsLoggedWithoutItsCredentialsAndQuery) {
  const std::wstring href = L"https://user:secret@first.example/class/basic?token=abc";
  zrtest::LogCapture capture(zrGetLogger(L"datastore.storage.config"), ZR_LOG_INFO);
  ASSERT_EQ(configure(L"<config><storage><provider type='pellucrow-storage-service'>"
                      L"<class name='basic-file' href='" +
                      href + L"'/></provider></storage></config>"),
            L"");
  auto* provider = dynamic_cast<ZrStorageServiceProvider*>(manager.getProvider(L"pellucrow-storage-service"));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getStorageClassURL(L"basic-file").getURL(), href);
  const std::vector<std::wstring> lines = capture.lines();
  EXPECT_TRUE(zrtest::anyLineContains(lines, L"Mapping storage class basic-file to https://first.example/class/basic"));
  EXPECT_FALSE(zrtest::anyLineContains(lines, L"secret"));
  EXPECT_FALSE(zrtest::anyLineContains(lines, L"token=abc"));
}

TEST_F(ZrStorageConfigTest, AStorageServiceProviderTrustsOnlyTheConfiguredCAs) {
  zrtest::StorageServiceStandIn service{dir.path(), {"basic-file"}};
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  const std::wstring classElement =
      L"<class name='basic-file' href='" + zr::fromNarrow(service.classURL("basic-file")) + L"'/>";
  const ZrDsId path(L"/zr/12/doc");
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    const std::wstring caFile = trusted ? L" ca_file='" + zr::fromNarrow(service.caFile()) + L"'" : L"";
    ASSERT_EQ(configure(L"<config><storage exceptions='false'><provider type='pellucrow-storage-service'" + caFile +
                        L">" + classElement + L"</provider></storage></config>"),
              L"");
    EXPECT_FALSE(manager.acceptKey(L"http://127.0.0.1/files/1"));
    ZrFileGroup group;
    group.setDsId(path);
    std::wstring key;
    std::wstring storageClass;
    int32_t status = ZrStorageException::kNotConfigured;
    const int32_t thrown = zrtest::thrownStorageStatus(
        [&] { status = manager.createStorageKey(group, L"!1_1", nullptr, key, storageClass); });
    EXPECT_EQ(trusted ? status : thrown, trusted ? ZrStorageException::kSuccess : ZrStorageException::kInvalid);
  }
}

}  // namespace
}  // namespace zrstorageconfig_test

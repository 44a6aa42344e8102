// The update adapter hands the host's handler the prompt, the installer's
// trust and the dialogs while it is attached; detached (its client gone,
// the update manager still holding it) it trusts nothing and refuses,
// without calling the host.

#include "client/zrupdatehandleradapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/zrupdatehandler.h"

namespace zrupdatehandleradapter_test {
namespace {

class HostHandler : public ZR::ZrUpdateHandler {
 public:
  bool updateRequired(const wchar_t* text, const wchar_t* upgradeText, bool force) override {
    calls.push_back(L"updateRequired " + std::wstring(text) + L" " + upgradeText + (force ? L" forced" : L""));
    return true;
  }
  void handleUpdateError() override { calls.push_back(L"error"); }
  void showInstallationDialog() override { calls.push_back(L"show"); }
  void closeInstallationDialog() override { calls.push_back(L"close"); }
  void exitApplicationAfterUpdate(const wchar_t* installer) override {
    calls.push_back(L"exit " + std::wstring(installer));
  }
  bool isVerified(const wchar_t* path) override {
    calls.push_back(L"verify " + std::wstring(path));
    return true;
  }
  std::vector<std::wstring> calls;
};

TEST(ZrUpdateHandlerAdapterTest, ForwardsToTheHostUntilDetached) {
  HostHandler host;
  ZRIMPL::ZrUpdateHandlerAdapter adapter(&host);
  EXPECT_TRUE(adapter.isVerified(L"/proc/self/fd/7"));
  EXPECT_TRUE(adapter.promptForUpdate(L"2.1", L"https://update.test/info", true));
  adapter.showInstallationDialog();
  adapter.closeInstallationDialog();
  adapter.handleUpdateError();
  adapter.exitApplicationAfterUpdate(L"installer");
  EXPECT_EQ(host.calls,
            (std::vector<std::wstring>{L"verify /proc/self/fd/7", L"updateRequired 2.1 https://update.test/info forced",
                                       L"show", L"close", L"error", L"exit installer"}));

  adapter.detachHost();
  host.calls.clear();
  EXPECT_FALSE(adapter.isVerified(L"/proc/self/fd/7"));
  // The core's own answer: the refusal is already given.
  EXPECT_TRUE(adapter.promptForUpdate(L"2.1", L"https://update.test/info", false));
  adapter.showInstallationDialog();
  adapter.exitApplicationAfterUpdate(L"installer");
  EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace zrupdatehandleradapter_test

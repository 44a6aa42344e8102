#include "stoppoint/zrstoppointcommandfactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointcommandcontinue.h"
#include "stoppoint/zrstoppointcommanddisable.h"
#include "stoppoint/zrstoppointcommandenable.h"
#include "stoppoint/zrstoppointcommandlist.h"
#include "stoppoint/zrstoppointcommandreset.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrthreadedsuite.h"

namespace zrstoppointcommandfactory_test {
namespace {

constexpr wchar_t kId[] = L"ZrFileReleaser_releaseFromCache_start";

struct ParseCase {
  std::wstring line;
  // The command's text form, or empty when the line gives no command.
  std::wstring text;
};

ZR_THREADED_SUITE(ZrStopPointCommandFactoryTest);

TEST(ZrStopPointCommandFactoryTest, ParsesTheCommandWordsAndRefusesEverythingElse) {
  const std::wstring id = kId;
  const std::vector<ParseCase> cases = {
      {L"Enable " + id, L"Enable " + id},
      {L"Enable     " + id, L"Enable " + id},
      {L"   Enable " + id, L"Enable " + id},
      {L"Enable " + id + L"\r", L"Enable " + id},
      {L"\r\nEnable\r" + id + L"\n", L"Enable " + id},
      {L"Enable " + id + L" ZrFsWiper_wipeRoot", L"Enable " + id},
      {L"Enable", L""},
      {L"Enable   \r", L""},
      {L"Enable\t" + id, L""},
      {L"Disable " + id, L"Disable " + id},
      {L"Disable", L""},
      {L"Disable \r\r", L""},
      {L"Continue", L"Continue"},
      {L"Continue all stopped threads please", L"Continue"},
      {L"Reset", L"Reset"},
      {L"Reset now", L"Reset"},
      {L"reset", L""},
      {L"enable " + id, L""},
      {L"ENABLE " + id, L""},
      {L"List all", L"List 0"},
      {L"List enabled", L"List 1"},
      {L"List  enabled  extra", L"List 1"},
      {L"List", L""},
      {L"List All", L""},
      {L"List Enabled", L""},
      {L"List everything", L""},
      {L"Bogus all", L""},
      {L"", L""},
      {L"   ", L""},
      {L" \r \r\n \r", L""},
      {L"\t", L""},
  };

  zrtest::LogCapture log(zrGetLogger(L"fs.stop_point_command_factory"), ZR_LOG_INFO);
  std::vector<std::wstring> expectedLog;
  size_t taken = 0;
  size_t refused = 0;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "line \"" << testing::PrintToString(c.line) << "\"");
    std::unique_ptr<ZrStopPointCommand> command = ZrStopPointCommandFactory::parseCommand(c.line);
    if (c.text.empty()) {
      EXPECT_EQ(command, nullptr);
      if (command == nullptr) ++refused;
    } else {
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(command->text(), c.text);
      ++taken;
      expectedLog.push_back(L"Command received: " + c.text + L"\n");
    }
  }
  EXPECT_EQ(taken, 14u);
  EXPECT_EQ(refused, cases.size() - 14u);
  // Only the commands taken are logged, each with its text form.
  EXPECT_EQ(log.messages(), expectedLog);
}

TEST(ZrStopPointCommandFactoryTest, MakesTheCommandOfEachWordWithItsArgument) {
  auto enable = ZrStopPointCommandFactory::parseCommand(std::wstring(L"Enable ") + kId + L" extra");
  auto* asEnable = dynamic_cast<ZrStopPointCommandEnable*>(enable.get());
  ASSERT_NE(asEnable, nullptr);
  EXPECT_EQ(asEnable->stopPointId(), kId);
  EXPECT_STREQ(asEnable->name(), L"Enable");

  auto disable = ZrStopPointCommandFactory::parseCommand(L"Disable ZrFsWiper_wipeRoot");
  auto* asDisable = dynamic_cast<ZrStopPointCommandDisable*>(disable.get());
  ASSERT_NE(asDisable, nullptr);
  EXPECT_EQ(asDisable->stopPointId(), L"ZrFsWiper_wipeRoot");

  auto listAll = ZrStopPointCommandFactory::parseCommand(L"List all");
  auto* asListAll = dynamic_cast<ZrStopPointCommandList*>(listAll.get());
  ASSERT_NE(asListAll, nullptr);
  EXPECT_EQ(asListAll->mode(), ZrStopPointCommandList::Mode::kAll);
  auto listEnabled = ZrStopPointCommandFactory::parseCommand(L"List enabled");
  auto* asListEnabled = dynamic_cast<ZrStopPointCommandList*>(listEnabled.get());
  ASSERT_NE(asListEnabled, nullptr);
  EXPECT_EQ(asListEnabled->mode(), ZrStopPointCommandList::Mode::kEnabled);

  EXPECT_NE(dynamic_cast<ZrStopPointCommandContinue*>(ZrStopPointCommandFactory::parseCommand(L"Continue").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<ZrStopPointCommandReset*>(ZrStopPointCommandFactory::parseCommand(L"Reset").get()), nullptr);
}

TEST(ZrStopPointCommandFactoryTest, AnIdIsTakenAsItStandsWhateverItHolds) {
  // Names are never interpreted here: whether they are stop points is the
  // manager's question.
  const std::wstring odd = L"a'b;\"c\x00e9\U0001F600";
  auto command = ZrStopPointCommandFactory::parseCommand(L"Enable " + odd);
  auto* asEnable = dynamic_cast<ZrStopPointCommandEnable*>(command.get());
  ASSERT_NE(asEnable, nullptr);
  EXPECT_EQ(asEnable->stopPointId(), odd);
}

}  // namespace
}  // namespace zrstoppointcommandfactory_test

#include "stoppoint/zrstoppointcommandfactory.h"

#include "log/zrlog.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointcommandcontinue.h"
#include "stoppoint/zrstoppointcommanddisable.h"
#include "stoppoint/zrstoppointcommandenable.h"
#include "stoppoint/zrstoppointcommandlist.h"
#include "stoppoint/zrstoppointcommandreset.h"

namespace {

ZrLogger* factoryLogger() {
  static ZrLogger* const logger = zrGetLogger(L"fs.stop_point_command_factory");
  return logger;
}

// The characters that separate tokens; every other character, tabs
// included, belongs to a token.
constexpr wchar_t kSeparators[] = L" \r\n";

// A new, empty command for the command word, or null when it is none. The
// words are tried in this order.
std::unique_ptr<ZrStopPointCommand> newCommandFor(const std::wstring& word) {
  if (word == ZrStopPointCommandEnable::kWord) return std::make_unique<ZrStopPointCommandEnable>();
  if (word == ZrStopPointCommandDisable::kWord) return std::make_unique<ZrStopPointCommandDisable>();
  if (word == ZrStopPointCommandContinue::kWord) return std::make_unique<ZrStopPointCommandContinue>();
  if (word == ZrStopPointCommandList::kWord) return std::make_unique<ZrStopPointCommandList>();
  if (word == ZrStopPointCommandReset::kWord) return std::make_unique<ZrStopPointCommandReset>();
  return nullptr;
}

}  // namespace

std::vector<std::wstring> ZrStopPointCommandFactory::tokenize(const std::wstring& line) {
  std::vector<std::wstring> tokens;
  size_t pos = line.find_first_not_of(kSeparators);
  while (pos != std::wstring::npos) {
    const size_t end = line.find_first_of(kSeparators, pos);
    tokens.push_back(line.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
    pos = end == std::wstring::npos ? end : line.find_first_not_of(kSeparators, end);
  }
  return tokens;
}

std::unique_ptr<ZrStopPointCommand> ZrStopPointCommandFactory::parseCommand(const std::wstring& line) {
  return createCommand(tokenize(line));
}

std::unique_ptr<ZrStopPointCommand> ZrStopPointCommandFactory::createCommand(const std::vector<std::wstring>& tokens) {
  if (tokens.empty()) return nullptr;
  constexpr size_t kCommandIndex = 0;
  std::unique_ptr<ZrStopPointCommand> command = newCommandFor(tokens[kCommandIndex]);
  if (!command || !command->readArguments(tokens, kCommandIndex)) return nullptr;
  ZR_LOG(factoryLogger(), ZR_LOG_INFO, L"Command received: " << command->text() << L"\n");
  return command;
}

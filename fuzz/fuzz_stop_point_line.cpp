// Feeds arbitrary bytes to the stop-point server's line assembly as they
// would arrive from a driver's connection, cut into deliveries of at most
// 255 bytes (the server's read size) at points the input chooses, and parses
// every completed line as a command. What comes out must hold together: no
// line holds a line feed or grows past the cap, a refused delivery ends the
// connection, and every command parsed is one of the five words whose text
// form starts with that word and whose stop-point id is a single token.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stoppoint/zrsinglestoppointcommand.h"
#include "stoppoint/zrstoppointcommand.h"
#include "stoppoint/zrstoppointcommandfactory.h"
#include "stoppoint/zrstoppointlinebuffer.h"
#include "zrfuzzlogging.h"

namespace {

constexpr size_t kReadSize = 255;  // the server reads at most this much at once

void check(bool ok) {
  if (!ok) std::abort();
}

bool isCommandWord(std::wstring_view word) {
  return word == L"Enable" || word == L"Disable" || word == L"Continue" || word == L"List" || word == L"Reset";
}

void checkCommand(const std::wstring& line) {
  const std::unique_ptr<ZrStopPointCommand> command = ZrStopPointCommandFactory::parseCommand(line);
  const std::vector<std::wstring> tokens = ZrStopPointCommandFactory::tokenize(line);
  for (const std::wstring& token : tokens) {
    check(!token.empty() && token.find_first_of(L" \r\n") == std::wstring::npos);
  }
  if (!command) return;
  check(!tokens.empty() && tokens[0] == command->name() && isCommandWord(command->name()));
  std::wstring text;
  command->appendText(text);
  check(std::wstring_view(text).starts_with(command->name()));
  if (const auto* single = dynamic_cast<const ZrSingleStopPointCommand*>(command.get())) {
    check(tokens.size() >= 2 && single->stopPointId() == tokens[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool verbose = (zrfuzz::logEverythingNowhere(), true);
  (void)verbose;
  // The first byte chooses how the rest is cut into deliveries.
  if (size == 0) return 0;
  const size_t cut = 1 + data[0] % kReadSize;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  ZrStopPointLineBuffer buffer;
  for (size_t at = 0; at < input.size(); at += cut) {
    std::vector<std::wstring> lines;
    const bool kept = buffer.append(input.substr(at, cut), lines);
    for (const std::wstring& line : lines) {
      check(line.find(L'\n') == std::wstring::npos && line.size() <= ZrStopPointLineBuffer::kMaxLineLength);
      if (!line.empty()) checkCommand(line);
    }
    check(buffer.pending().find(L'\n') == std::wstring::npos);
    if (!kept) return 0;  // the server closes the connection here
    check(buffer.pending().size() <= ZrStopPointLineBuffer::kMaxLineLength);
  }
  return 0;
}

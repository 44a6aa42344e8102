#pragma once
// ZrStopPointCommandFactory: turns one command line of the stop-point driver
// into a command. The line is cut into tokens at blanks, carriage returns
// and line feeds (runs of them give no empty tokens; a tab is an ordinary
// character); the first token must be one of the command words "Enable",
// "Disable", "Continue", "List" and "Reset", compared exactly. A line that
// gives no command is dropped without a word to the driver.
//
// Thread safety: keeps no state; any thread.

#include <memory>
#include <string>
#include <vector>

class ZrStopPointCommand;

class ZrStopPointCommandFactory {
 public:
  // The command of the line, or null. Logs "Command received: " with the
  // command's text form on "fs.stop_point_command_factory". Never throws
  // for any content of the line.
  static std::unique_ptr<ZrStopPointCommand> parseCommand(const std::wstring& line);

  // The command of a token sequence, or null when there is no token, the
  // first is no command word, or the command's arguments are missing or
  // wrong.
  static std::unique_ptr<ZrStopPointCommand> createCommand(const std::vector<std::wstring>& tokens);

  // The tokens of a line.
  static std::vector<std::wstring> tokenize(const std::wstring& line);
};

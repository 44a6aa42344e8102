#pragma once
// ZrStopPointCommand: one command line of the stop-point driver, parsed
// (ZrStopPointCommandFactory) into its command word and arguments and then
// carried out on a ZrStopPointManager. The subclasses are the five commands
// "Enable", "Disable", "Continue", "List" and "Reset".
//
// Thread safety: a command is built, read and run by one thread.

#include <cstddef>
#include <string>
#include <vector>

class ZrStopPointManager;

class ZrStopPointCommand {
 public:
  ZrStopPointCommand() = default;
  ZrStopPointCommand(const ZrStopPointCommand&) = delete;
  ZrStopPointCommand& operator=(const ZrStopPointCommand&) = delete;
  virtual ~ZrStopPointCommand() = default;

  // The command word ("Enable").
  virtual const wchar_t* name() const = 0;
  // Reads the arguments that follow the command word, which is
  // tokens[commandIndex]; false when a required one is missing or wrong.
  // Tokens after those the command takes are ignored.
  virtual bool readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) = 0;
  // Appends the text form: the command word, then its argument after a blank.
  virtual void appendText(std::wstring& out) const;
  // Carries the command out on the manager.
  virtual void execute(ZrStopPointManager& manager) const = 0;

  // The text form as a string.
  std::wstring text() const;
};

#pragma once
// ZrStopPointCommandList: "List all" (every known stop point) or "List
// enabled" (the enabled ones). Its text form carries the mode as a number:
// "List 0" or "List 1".

#include "stoppoint/zrstoppointcommand.h"

class ZrStopPointCommandList : public ZrStopPointCommand {
 public:
  static constexpr const wchar_t* kWord = L"List";
  static constexpr const wchar_t* kAllWord = L"all";
  static constexpr const wchar_t* kEnabledWord = L"enabled";

  enum class Mode : int { kAll = 0, kEnabled = 1 };

  const wchar_t* name() const override { return kWord; }
  // Takes "all" or "enabled" (exactly); false for a missing or other token.
  bool readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) override;
  // "List", a blank and the mode's number.
  void appendText(std::wstring& out) const override;
  void execute(ZrStopPointManager& manager) const override;

  Mode mode() const { return m_mode; }

 private:
  Mode m_mode = Mode::kAll;
};

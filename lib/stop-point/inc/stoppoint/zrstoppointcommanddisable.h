#pragma once
// ZrStopPointCommandDisable: "Disable". Disables the named stop point and lets its threads go on.

#include "stoppoint/zrsinglestoppointcommand.h"

class ZrStopPointCommandDisable : public ZrSingleStopPointCommand {
 public:
  static constexpr const wchar_t* kWord = L"Disable";

  const wchar_t* name() const override { return kWord; }
  void execute(ZrStopPointManager& manager) const override;
};

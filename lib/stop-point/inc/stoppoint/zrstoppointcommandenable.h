#pragma once
// ZrStopPointCommandEnable: "Enable". Enables the named stop point.

#include "stoppoint/zrsinglestoppointcommand.h"

class ZrStopPointCommandEnable : public ZrSingleStopPointCommand {
 public:
  static constexpr const wchar_t* kWord = L"Enable";

  const wchar_t* name() const override { return kWord; }
  void execute(ZrStopPointManager& manager) const override;
};

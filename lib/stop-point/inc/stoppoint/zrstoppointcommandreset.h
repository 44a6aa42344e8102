#pragma once
// ZrStopPointCommandReset: "Reset". Lets the held threads go on and disables every stop point.

#include "stoppoint/zrstoppointcommandnoargs.h"

class ZrStopPointCommandReset : public ZrStopPointCommandNoArgs {
 public:
  static constexpr const wchar_t* kWord = L"Reset";

  const wchar_t* name() const override { return kWord; }
  void execute(ZrStopPointManager& manager) const override;
};

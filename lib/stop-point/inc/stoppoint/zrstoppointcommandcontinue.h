#pragma once
// ZrStopPointCommandContinue: "Continue". Lets one held thread of every enabled stop point go on.

#include "stoppoint/zrstoppointcommandnoargs.h"

class ZrStopPointCommandContinue : public ZrStopPointCommandNoArgs {
 public:
  static constexpr const wchar_t* kWord = L"Continue";

  const wchar_t* name() const override { return kWord; }
  void execute(ZrStopPointManager& manager) const override;
};

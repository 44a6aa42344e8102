#pragma once
// ZrStopPointCommandNoArgs: a stop-point command without arguments; any
// tokens after its command word are ignored.

#include "stoppoint/zrstoppointcommand.h"

class ZrStopPointCommandNoArgs : public ZrStopPointCommand {
 public:
  // Always succeeds.
  bool readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) override;
};

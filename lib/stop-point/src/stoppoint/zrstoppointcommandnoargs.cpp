#include "stoppoint/zrstoppointcommandnoargs.h"

bool ZrStopPointCommandNoArgs::readArguments(const std::vector<std::wstring>& /*tokens*/, size_t /*commandIndex*/) {
  return true;
}

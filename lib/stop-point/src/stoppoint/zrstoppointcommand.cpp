#include "stoppoint/zrstoppointcommand.h"

void ZrStopPointCommand::appendText(std::wstring& out) const { out += name(); }

std::wstring ZrStopPointCommand::text() const {
  std::wstring out;
  appendText(out);
  return out;
}

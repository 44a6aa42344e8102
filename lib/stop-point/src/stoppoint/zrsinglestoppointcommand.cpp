#include "stoppoint/zrsinglestoppointcommand.h"

bool ZrSingleStopPointCommand::readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) {
  const size_t idIndex = commandIndex + 1;
  if (idIndex >= tokens.size()) return false;
  m_id = tokens[idIndex];
  return true;
}

void ZrSingleStopPointCommand::appendText(std::wstring& out) const {
  out += name();
  out += L' ';
  out += m_id;
}

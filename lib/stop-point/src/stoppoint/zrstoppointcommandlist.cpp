#include "stoppoint/zrstoppointcommandlist.h"

#include "stoppoint/zrstoppointmanager.h"

bool ZrStopPointCommandList::readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) {
  const size_t modeIndex = commandIndex + 1;
  if (modeIndex >= tokens.size()) return false;
  const std::wstring& mode = tokens[modeIndex];
  if (mode == kAllWord) {
    m_mode = Mode::kAll;
  } else if (mode == kEnabledWord) {
    m_mode = Mode::kEnabled;
  } else {
    return false;
  }
  return true;
}

void ZrStopPointCommandList::appendText(std::wstring& out) const {
  out += kWord;
  out += L' ';
  out += std::to_wstring(static_cast<int>(m_mode));
}

void ZrStopPointCommandList::execute(ZrStopPointManager& manager) const {
  if (m_mode == Mode::kAll) {
    manager.listAll();
  } else {
    manager.listEnabled();
  }
}

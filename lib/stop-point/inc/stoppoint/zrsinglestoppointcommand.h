#pragma once
// ZrSingleStopPointCommand: a stop-point command that names one stop point,
// the token after its command word ("Enable ZrFsWiper_wipeRoot"). The name
// is taken as it stands; whether it is a known stop point is the manager's
// question.

#include "stoppoint/zrstoppointcommand.h"

class ZrSingleStopPointCommand : public ZrStopPointCommand {
 public:
  // Takes the next token as the stop point's name; false when there is none.
  bool readArguments(const std::vector<std::wstring>& tokens, size_t commandIndex) override;
  // The command word, a blank and the name.
  void appendText(std::wstring& out) const override;

  const std::wstring& stopPointId() const { return m_id; }

 private:
  std::wstring m_id;
};

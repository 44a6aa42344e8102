#pragma once
// ZrSavedLoginRecordMaker: turns the current login into the record that a
// newly created client volume stores at the login-info DsId, in the same
// transaction as its first volume info, so that the login survives a
// restart.
//
// Thread safety: called on the opening thread.

#include <memory>

class ZrLoginInfo;
class ZrRecord;

class ZrSavedLoginRecordMaker {
 public:
  virtual ~ZrSavedLoginRecordMaker() = default;
  // The saved form of the login; null when it cannot be made.
  virtual std::unique_ptr<ZrRecord> makeSavedLoginRecord(const ZrLoginInfo& login) = 0;
};

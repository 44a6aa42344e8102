#pragma once
// ZrChangeTrackableObject: the part of files and folders that owns the item's
// change history, held in the record as the nested record of "c_h". The
// owner always holds a history: a new one (size 5, counter 0, no entries)
// when none was stored, or when the stored one is missing, damaged or of
// another class.
//
// A class that tracks changes derives from ZrChangeTrackableObject as well
// as from its object base and calls exchangeChangeHistory from its exchange.
// Copies hold an independent copy of the history.
//
// Thread safety: none; the history belongs to the thread that owns the
// object.

#include <memory>

#include "change/zrchangehistory.h"

class ZrRecordExchange;

// Exchanges an owned history as the field "c_h". Save: the history is saved
// as the nested record of "c_h" when the record has the field already or the
// history is not null. Load: the history read from "c_h" when that is a
// ZrChangeHistory; otherwise (missing, not a record, failing to load, another
// class) the history is dropped. Either way a null history is then replaced
// by a new one.
void exchangeChangeHistory(ZrRecordExchange& ex, std::unique_ptr<ZrChangeHistory>& history);

class ZrChangeTrackableObject {
 public:
  ZrChangeTrackableObject();
  ZrChangeTrackableObject(const ZrChangeTrackableObject& other);
  ZrChangeTrackableObject& operator=(const ZrChangeTrackableObject& other);
  virtual ~ZrChangeTrackableObject();

  ZrChangeHistory& getChangeHistory() { return *m_changeHistory; }
  const ZrChangeHistory& getChangeHistory() const { return *m_changeHistory; }
  // Takes the history over; null gives a new one.
  void setChangeHistory(std::unique_ptr<ZrChangeHistory> history);

 protected:
  // The field "c_h" of the owner's exchange.
  void exchangeChangeHistory(ZrRecordExchange& ex) { ::exchangeChangeHistory(ex, m_changeHistory); }

 private:
  std::unique_ptr<ZrChangeHistory> m_changeHistory;
};

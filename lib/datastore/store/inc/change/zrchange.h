#pragma once
// ZrChange: one entry of an item's change history: when the change was made
// ("c_tc", seconds since 1970-01-01 UTC), by which user ("c_u"), a flag
// stored with it ("c_pr") and the "c_tc" value this client had when it last
// processed the change ("c_local_pt", 0 until then). Every change kind is a
// subclass; a saved change also carries its own dotted type path in "c_t",
// so that an entry of a history can be turned back into the right kind
// (ZrChangeHistory::getChange). Loading never reads "c_t".
//
// ZrAddChange, ZrEditChange and ZrDeleteChange add no fields; a rename and a
// move are in zrrenamechange.h and zrmovechange.h.
//
// Thread safety: none; a change belongs to the thread that owns the file or
// folder object it came from.

#include <cstdint>

#include "object/zrobject.h"

class ZrChange : public ZrObject {
 public:
  ZrChange() = default;

  void exchange(ZrRecordExchange& ex) override;

  int64_t getTimeOfChange() const { return m_timeOfChange; }
  void setTimeOfChange(int64_t seconds) { m_timeOfChange = seconds; }
  uint32_t getUser() const { return m_user; }
  void setUser(uint32_t userId) { m_user = userId; }
  bool getFlag() const { return m_flag; }
  void setFlag(bool flag) { m_flag = flag; }
  int64_t getProcessedTime() const { return m_processedTime; }
  void setProcessedTime(int64_t changeTime) { m_processedTime = changeTime; }

  // Processed: this client has seen the change as it stands ("c_local_pt"
  // equals "c_tc").
  bool isProcessed() const { return m_processedTime == m_timeOfChange; }
  void markProcessed() { m_processedTime = m_timeOfChange; }

 private:
  int64_t m_timeOfChange = 0;   // "c_tc"
  uint32_t m_user = 0;          // "c_u"
  bool m_flag = false;          // "c_pr"
  int64_t m_processedTime = 0;  // "c_local_pt"
};

class ZrAddChange : public ZrChange {};
class ZrEditChange : public ZrChange {};
class ZrDeleteChange : public ZrChange {};

#pragma once
// ZrFsSyncedWriteTimes: the modification times, to the nanosecond, of the
// files whose contents the sync engine last handed to the upload queue.
// The engine's records keep whole seconds, so a file rewritten with the same
// size within the second of its last upload looks unchanged to them; the
// time kept here tells such a rewrite apart from an event that brings
// nothing new (a late event of writes already taken, a change of
// attributes only).
//
// Only the latest kMaxRemembered files are kept (the oldest goes first): a
// file not remembered is judged by its record alone, as before.
//
// Thread safety: none; owned by the sync engine and used on its "fs" pool.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

class ZrDsId;
class ZrFileStat;

class ZrFsSyncedWriteTimes {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  // The contents of the file of id, whose status stat is, go up now.
  void remember(const ZrDsId& id, const ZrFileStat& stat);
  // Whether the file of id, whose status stat is now, was written after its
  // contents were last handed up; false when its time is not remembered.
  bool writtenSince(const ZrDsId& id, const ZrFileStat& stat) const;
  void forget(const ZrDsId& id);
  size_t size() const { return m_times.size(); }

 private:
  struct Entry {
    int64_t modifiedNanos;
    std::list<std::wstring>::iterator order;
  };

  std::map<std::wstring, Entry> m_times;
  // Oldest first.
  std::list<std::wstring> m_order;
};

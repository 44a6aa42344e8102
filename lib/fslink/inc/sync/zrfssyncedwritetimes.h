#pragma once
// ZrFsSyncedWriteTimes: the modification times, to the nanosecond, of the
// files whose contents the sync engine last handed to the upload queue (the
// engine keeps a second set, read by releases only, of the files releases
// put in place, which their records then name). The engine's records keep
// whole seconds, so a file rewritten with the same size within the second
// of its last upload looks unchanged to them; the time kept here tells such
// a rewrite apart from an event that brings nothing new (a late event of
// writes already taken, a change of attributes only), and lets a release
// tell it from the recorded file it may replace.
//
// Only the latest kMaxRemembered files are kept (the oldest goes first): a
// file not remembered is judged by its record alone, as before.
//
// Thread safety: any thread. Owned by the sync engine, which uses it on its
// "fs" pool; the download side reads and adds to it from its own threads.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "platform/zrmutex.h"

class ZrDsId;
class ZrFileStat;

class ZrFsSyncedWriteTimes {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  // The contents of the file of id, whose status stat is, go up now (or
  // were put in place); an empty stat forgets the file.
  void remember(const ZrDsId& id, const ZrFileStat& stat) ZR_EXCLUDES(m_lock);
  // Whether the file of id, whose status stat is now, was written after its
  // contents were last handed up; false when its time is not remembered.
  bool writtenSince(const ZrDsId& id, const ZrFileStat& stat) const ZR_EXCLUDES(m_lock);
  // The time remembered for the file of id; false when there is none.
  bool find(const ZrDsId& id, int64_t& modifiedNanos) const ZR_EXCLUDES(m_lock);
  void forget(const ZrDsId& id) ZR_EXCLUDES(m_lock);
  size_t size() const ZR_EXCLUDES(m_lock);

 private:
  struct Entry {
    int64_t modifiedNanos;
    std::list<std::wstring>::iterator order;
  };

  void forgetLocked(const std::wstring& key) ZR_REQUIRES(m_lock);

  mutable ZrMutex m_lock;
  std::map<std::wstring, Entry> m_times ZR_GUARDED_BY(m_lock);
  // Oldest first.
  std::list<std::wstring> m_order ZR_GUARDED_BY(m_lock);
};

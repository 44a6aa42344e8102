#pragma once
// ZrTransferStatusEntry: one file version in the sync status manager's
// upload or download list (the file group's datastore id and the version
// key name it) with its progress, its place in the queue and the time of
// its last progress report. Status events carry copies of the entries.
//
// Copying an entry copies every field; assigning one copies only the five
// fields its constructor takes (id, key, display name, transferred, total),
// so that an entry refreshed from another keeps its own queue place,
// scheduled and locked flags and last update time.
//
// A plain value type: one object is not to be changed by two threads at
// once.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/zrclock.h"
#include "util/zrpath.h"

class ZrTransferStatusEntry {
 public:
  ZrTransferStatusEntry() = default;
  ZrTransferStatusEntry(ZrPath dsId, std::wstring key, std::wstring displayName, int64_t transferred, int64_t total);
  ZrTransferStatusEntry(const ZrTransferStatusEntry&) = default;
  // Copies the id, key, display name, transferred and total only.
  ZrTransferStatusEntry& operator=(const ZrTransferStatusEntry& other);
  ~ZrTransferStatusEntry();

  ZrPath m_dsId;
  std::wstring m_key;
  std::wstring m_displayName;
  int64_t m_transferred = 0;
  int64_t m_total = 0;
  // The path id of the entry ahead of this one in its queue; may be empty.
  ZrPath m_precedingPathId;
  bool m_scheduled = false;
  // Carried with copies; no operation reads them.
  int32_t m_reserved1 = 0;
  int32_t m_reserved2 = 0;
  bool m_locked = false;
  // The clock's time of the last progress report; the zero time point when
  // there was none.
  ZrClock::TimePoint m_lastUpdateTime{};
};

// "{dsid=... key=... display=... cb_transferred=N cb_total=N}".
std::wostream& operator<<(std::wostream& out, const ZrTransferStatusEntry& entry);

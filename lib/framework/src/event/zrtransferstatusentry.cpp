/*
 * Describes one file transfer by its identity, display name and byte counts, and prints it in
 * braces for the status dump. The counts are stored as given, with no check that the transferred
 * bytes stay within the total.
 */
#include "event/zrtransferstatusentry.h"

#include <ostream>
#include <utility>

ZrTransferStatusEntry::ZrTransferStatusEntry(ZrPath dsId, std::wstring key, std::wstring displayName,
                                             int64_t transferred, int64_t total)
    : m_dsId(std::move(dsId)),
      m_key(std::move(key)),
      m_displayName(std::move(displayName)),
      m_transferred(transferred),
      m_total(total) {}

// Copies field by field, so a field added to the class must be added here too or assignment will
// leave its old value.
ZrTransferStatusEntry& ZrTransferStatusEntry::operator=(const ZrTransferStatusEntry& other) {
  if (this == &other) return *this;
  m_dsId = other.m_dsId;
  m_key = other.m_key;
  m_displayName = other.m_displayName;
  m_transferred = other.m_transferred;
  m_total = other.m_total;
  return *this;
}

ZrTransferStatusEntry::~ZrTransferStatusEntry() = default;

std::wostream& operator<<(std::wostream& out, const ZrTransferStatusEntry& entry) {
  return out << L"{dsid=" << entry.m_dsId.getPath() << L" key=" << entry.m_key << L" display=" << entry.m_displayName
             << L" cb_transferred=" << entry.m_transferred << L" cb_total=" << entry.m_total << L'}';
}

#pragma once
// ZrChangeHistory: the short history of the last changes made to a shared
// file or folder, as it arrives with the item's record from the datastore.
// It holds a number of entry places ("h_sz", 5 by default; readers visit the
// indexes 0 to size - 1), a counter ("h_n", kept by the datastore; the client
// only resets it) and the entries ("h_v"): the stored record of one change
// each, carrying its type path in "c_t". Entries stay records until asked
// for: getChange turns one into a ZrChange of the right kind.
//
// "h_v" is a nested record with one field per entry, named by the index as a
// ten-digit zero-padded decimal ("0000000000", ...), ended by a null field.
// Loading stops at the first index that is missing, null or not a nested
// record; a damaged "h_v" gives a shorter or empty list, never an error.
//
// Thread safety: none; a history is read and changed by the thread that owns
// the file or folder object.

#include <cstdint>
#include <memory>
#include <vector>

#include "object/zrobject.h"
#include "record/zrrecord.h"

class ZrChange;

class ZrChangeHistory : public ZrObject {
 public:
  static constexpr uint32_t kDefaultSize = 5;

  // Size 5, counter 0, no entries.
  ZrChangeHistory() = default;

  void exchange(ZrRecordExchange& ex) override;

  uint32_t getSize() const { return m_size; }
  void setSize(uint32_t size) { m_size = size; }
  uint32_t getCounter() const { return m_counter; }
  void setCounter(uint32_t counter) { m_counter = counter; }

  size_t getEntryCount() const { return m_entries.size(); }
  // The stored record of entry index (index < getEntryCount()).
  const ZrRecord& getEntry(size_t index) const { return m_entries.at(index); }

  // The change stored at index, or none when the index is at or beyond the
  // number of entries or the entry names a class that is not a change. The
  // entry's record is first given the object type named by its "c_t"
  // (ZrRecordException "tried to set object type to empty" when it has
  // none); a change that cannot be loaded throws the record-exchange error.
  std::unique_ptr<ZrChange> getChange(size_t index);

  // Saves the change into the entry at index (an existing entry keeps the
  // fields the change does not write), or appends it as a new entry when
  // index equals the number of entries. False, and nothing changed, beyond.
  // Marking a change processed: change.markProcessed(), then setChange.
  bool setChange(size_t index, ZrChange& change);

  // The change with the latest time among the places 0 to size - 1, and its
  // index; none when no place holds a readable change. Entries that cannot
  // be turned into a change are passed over. The visit never goes beyond the
  // entries held, whatever size the record claims.
  std::unique_ptr<ZrChange> findLatestChange(size_t& index);

 private:
  uint32_t m_size = kDefaultSize;   // "h_sz"
  uint32_t m_counter = 0;           // "h_n"
  std::vector<ZrRecord> m_entries;  // "h_v"
};

// Clears a stored history in place, in the record of a ZrChangeHistory: sets
// "h_n" to 0 (adding the field when missing) and every field of the nested
// record of "h_v" to null, so that the record loads with counter 0 and no
// entries. Used when a file is copied into another folder.
void clearStoredHistory(ZrRecord& record);

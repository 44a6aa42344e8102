#pragma once
// ZrRecordExchange: what an object's exchange is handed: the record being
// read or written and the direction (kLoad = 1 loads the object from the
// record; any other value saves the object into it, the object model passes
// kSave = 0). The exchange operations themselves are in zrrecordaccess.h.
//
// A value on the caller's stack; the record belongs to the caller. While
// loading, the exchange operations look their fields up through the
// exchange, which indexes the record's names on the first look-up.

#include <cstdint>

#include "record/zrfieldindex.h"
#include "record/zrrecordfield.h"

class ZrRecord;

class ZrRecordExchange {
 public:
  static constexpr uint32_t kSave = 0;
  static constexpr uint32_t kLoad = 1;

  ZrRecordExchange(ZrRecord* record, uint32_t direction) : m_record(record), m_direction(direction), m_index(*record) {}
  ZrRecordExchange(const ZrRecordExchange&) = delete;
  ZrRecordExchange& operator=(const ZrRecordExchange&) = delete;

  ZrRecord& record() const { return *m_record; }
  ZrRecord* getRecord() const { return m_record; }
  uint32_t getDirection() const { return m_direction; }
  bool isLoading() const { return m_direction == kLoad; }
  // As record().lookupField(name).
  ZrRecordField lookupField(const char* name) const { return m_index.lookupField(name); }

 private:
  ZrRecord* m_record;
  uint32_t m_direction;
  ZrFieldIndex m_index;
};

/*
 * Tests the entries of a map held in a record field, where each entry is itself a record. The mode
 * picks the entry: one under a fixed key, one under a key read from the tested record, or
 * whichever entry passes first. A null entry test asks just that such an entry exists.
 */
#include "query/zrmapop.h"

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"

ZrMapOp::ZrMapOp(const std::string& mapFieldName, const std::string& keyName, std::unique_ptr<ZrTestOp> entryOp)
    : m_mapFieldName(mapFieldName), m_mode(kModeKey), m_mapKeyName(keyName), m_entryOp(std::move(entryOp)) {}

ZrMapOp::ZrMapOp(const std::string& mapFieldName, std::unique_ptr<ZrTestOp> entryOp)
    : m_mapFieldName(mapFieldName), m_mode(kModeAnyEntry), m_entryOp(std::move(entryOp)) {}

ZrMapOp::ZrMapOp(const ZrMapOp& other)
    : ZrTestOp(other),
      m_mapFieldName(other.m_mapFieldName),
      m_mode(other.m_mode),
      m_mapKeyName(other.m_mapKeyName),
      m_entryOp(other.m_entryOp ? other.m_entryOp->clone() : nullptr),
      m_mapKeyFieldName(other.m_mapKeyFieldName) {}

ZrMapOp::~ZrMapOp() = default;

void ZrMapOp::exchange(ZrRecordExchange& ex) {
  ZrTestOp::exchange(ex);
  exchangeFieldName(ex, "map_field_name", m_mapFieldName);
  exchangeInt32Field(ex, "mode", m_mode);
  exchangeFieldName(ex, "map_key_name", m_mapKeyName);
  exchangeObjectField(ex, "map_entry_op", m_entryOp);
  exchangeFieldName(ex, "map_key_field_name", m_mapKeyFieldName);
}

std::unique_ptr<ZrTestOp> ZrMapOp::clone() const { return std::make_unique<ZrMapOp>(*this); }

bool ZrMapOp::test(const ZrRecord& record) {
  // The nested test will see just the map entry, so the value it needs from the outer record is
  // stored in it first. If that field can't be read, the whole test fails whatever the nested
  // default says.
  if (auto* nested = dynamic_cast<ZrNestedTestRequiresParentField*>(m_entryOp.get())) {
    ZrValue parentValue;
    if (!readFieldValue(record, nested->getParentFieldName(), parentValue)) return false;
    nested->setParentFieldValue(parentValue);
  }
  ZrRecord map(ZrRecord::kUnbound);
  readNestedRecord(record, m_mapFieldName, map);  // missing or not a record: empty

  switch (m_mode) {
    case kModeKey:
      return testEntry(map, m_mapKeyName.c_str());
    case kModeAnyEntry: {
      if (!map.isBound()) return false;
      const uint32_t count = map.usedFieldCount();
      for (uint32_t i = 0; i < count; ++i) {
        ZrRecord entry(ZrRecord::kUnbound);
        // Values that aren't records are passed over and do not end the search.
        if (!map.fieldAt(i).getRecord(entry)) continue;
        if (!m_entryOp || m_entryOp->test(entry)) return true;
      }
      return false;
    }
    case kModeKeyFromRecord: {
      std::string key;
      // A record without a readable key names no entry, so it fails.
      if (ZrRecordAccess::getUtf8(record, m_mapKeyFieldName.c_str(), key) != ZrRecordAccess::kFound) return false;
      return testEntry(map, key.c_str());
    }
    default:
      return false;
  }
}

bool ZrMapOp::testEntry(const ZrRecord& map, const char* key) {
  if (!map.isBound()) return false;
  ZrRecord entry(ZrRecord::kUnbound);
  const ZrRecordField field = map.lookupField(key);
  // A missing key and a value that isn't a record both fail, even with no entry test.
  if (!field.isValid() || !field.getRecord(entry)) return false;
  return !m_entryOp || m_entryOp->test(entry);
}

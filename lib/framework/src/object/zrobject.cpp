#include "object/zrobject.h"

#include <ostream>

#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrobjecttype.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "util/zrpath.h"

namespace {

ZrLogger* recordLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record");
  return s_log;
}

// A one-line form of a record: its type path and its fields in name order,
// sub-records in braces ("ZrVersion{major=5}").
void printRecord(std::wostream& os, const ZrRecord& record, int depth) {
  os << record.getObjectTypePath() << L'{';
  if (depth > 16) {
    os << L"...}";
    return;
  }
  const uint32_t count = record.isBound() ? record.usedFieldCount() : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ZrRecordField field = record.fieldAt(i);
    if (!field.isValid()) continue;
    if (i != 0) os << L", ";
    os << std::string_view(field.getName()) << L'=';
    const int kind = field.getType();
    if (kind == ZrValue::kRecord) {
      ZrRecord nested(ZrRecord::kUnbound);
      if (field.getRecord(nested)) printRecord(os, nested, depth + 1);
      continue;
    }
    ZrValue value;
    field.getValue(value);
    uint64_t u = 0;
    bool b = false;
    std::wstring text;
    ZrPath path;
    if (kind == ZrValue::kNull) {
      os << L"null";
    } else if (value.getInteger(u, ZrValue::kSignedBlock)) {
      os << static_cast<int64_t>(u);
    } else if (value.getInteger(u, ZrValue::kUnsignedBlock)) {
      os << u;
    } else if (value.getBool(b)) {
      os << (b ? L"true" : L"false");
    } else if (value.getString(text)) {
      os << L'"' << text << L'"';
    } else if (value.getPath(path)) {
      os << path;
    } else {
      const uint8_t* bytes = nullptr;
      uint32_t length = 0;
      value.getBinary(bytes, length);
      os << L"<" << length << L" bytes>";
    }
  }
  os << L'}';
}

struct RecordText {
  const ZrRecord& record;
};

std::wostream& operator<<(std::wostream& os, const RecordText& r) {
  printRecord(os, r.record, 0);
  return os;
}

}  // namespace

ZrObject::~ZrObject() = default;

void ZrObject::load(const ZrRecord& record) {
  ZR_LOG(recordLogger(), ZR_LOG_DEBUG3, L"load prec " << RecordText{record});
  // Loading never writes into the record.
  ZrRecordExchange ex(const_cast<ZrRecord*>(&record), ZrRecordExchange::kLoad);
  exchange(ex);
}

void ZrObject::loadOwned(std::unique_ptr<ZrRecord> record) { record.reset(); }

void ZrObject::exchange(ZrRecordExchange& /*exchange*/) { ZR_LOG(recordLogger(), ZR_LOG_DEBUG3, L"ex"); }

void ZrObject::save(ZrRecord& record) {
  ZR_LOG(recordLogger(), ZR_LOG_DEBUG3, L"save prec " << RecordText{record});
  if (record.getObjectTypePath().empty()) record.setObjectTypePath(getObjectType().getTypePath(), false);
  ZrRecordExchange ex(&record, ZrRecordExchange::kSave);
  exchange(ex);
}

const ZrObjectType& ZrObject::getObjectType() const {
  return ZrObjectManager::instance().getFactory(*this).getObjectType();
}

void ZrObject::print(std::wostream& os) const {
  ZrRecord record;
  // Saving reads the object's members only; exchange is non-const because the
  // same hook also loads.
  const_cast<ZrObject*>(this)->save(record);
  printRecord(os, record, 0);
}

std::wostream& operator<<(std::wostream& os, const ZrObject& object) {
  object.print(os);
  return os;
}

std::wostream& operator<<(std::wostream& os, const ZrObject* object) {
  if (object == nullptr) return os << L"null";
  object->print(os);
  return os;
}

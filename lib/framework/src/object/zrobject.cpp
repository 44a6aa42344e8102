#include "object/zrobject.h"

#include <ostream>

#include "log/zrlog.h"
#include "object/zrobjectmanager.h"
#include "object/zrrecordexchange.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "record/zrrecordwalk.h"

namespace {

ZrLogger* recordLogger() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.record");
  return s_log;
}

// A record in its text form (secrets masked), for the log statements.
struct RecordText {
  const ZrRecord& record;

  // A friend defined here is found only through its argument, so it hides
  // no other operator<< from the code around it.
  friend std::wostream& operator<<(std::wostream& os, const RecordText& r) {
    r.record.print(os);
    return os;
  }
};

}  // namespace

ZrObject::~ZrObject() = default;

void ZrObject::load(const ZrRecord& record) {
  // Objects nested in the record, however they are reached, are built within
  // one budget.
  const ZrRecordWalk walk(record);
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
  record.print(os);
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

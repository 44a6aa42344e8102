#include "object/zrobjectfactory.h"

#include "log/zrlog.h"
#include "record/zrrecord.h"

namespace {

ZrLogger* objectFactoryLog() {
  static ZrLogger* const s_log = zrGetLogger(L"framework.object_manager");
  return s_log;
}

}  // namespace

ZrObjectFactory::ZrObjectFactory(const std::type_info& classId, std::wstring_view name, std::wstring_view parentName)
    : m_classId(classId) {
  m_type.appendComponent(name);
  m_type.appendComponent(parentName);
}

ZrObjectFactory::~ZrObjectFactory() = default;

std::unique_ptr<ZrObject> ZrObjectFactory::create() const { return std::make_unique<ZrObject>(); }

void ZrObjectFactory::throwAbstract() const {
  ZR_THROW(objectFactoryLog(), ZrRecordException(L"Cannot instantiate abstract class: " + m_type.getName()));
}

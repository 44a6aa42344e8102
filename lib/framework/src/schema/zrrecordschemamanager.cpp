#include "schema/zrrecordschemamanager.h"

#include <vector>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "schema/zrrecordschema.h"
#include "schema/zrrecordschemaexception.h"

namespace {

ZrLogger* const s_schemaManagerLog = zrGetLogger(L"framework.record.schema_manager");

}  // namespace

ZrRecordSchemaManager* ZrRecordSchemaManager::instance() {
  // Never destroyed: the configuration manager keeps a pointer to it.
  static ZrRecordSchemaManager* const manager = new ZrRecordSchemaManager(true);
  return manager;
}

ZrRecordSchemaManager::ZrRecordSchemaManager(bool registerWithManager)
    : ZrConfigListener(kComponentName, registerWithManager) {}

ZrRecordSchemaManager::~ZrRecordSchemaManager() = default;

void ZrRecordSchemaManager::configure(ZrConfigElement* root) {
  ZrMutexLock guard(m_lock);
  if (root == nullptr) return;
  const ZrConfigElementPtr schemas = root->getChild(L"record_schemas", false);
  if (!schemas) return;

  std::vector<ZrConfigElementPtr> elements;
  schemas->getChildren(elements, L"record_schema", false);
  for (const ZrConfigElementPtr& element : elements) {
    std::unique_ptr<ZrRecordSchema> schema = ZrRecordSchema::fromElement(*element, kBaseTypeName);
    std::wstring name = schema->name();
    m_registry[std::move(name)] = std::move(schema);
  }
  if (m_registry.find(kBaseTypeName) == m_registry.end()) {
    auto base = std::make_unique<ZrRecordSchema>(ZrObjectType(kBaseTypeName));
    base->setShred(true);
    m_registry[kBaseTypeName] = std::move(base);
  }
  checkMapEntries();
  m_configured = true;
}

void ZrRecordSchemaManager::checkMapEntries() const {
  for (const auto& [typeName, schema] : m_registry) {
    for (const auto& [fieldName, field] : schema->fields()) {
      if (field->type() != ZrFieldSchema::kRecord) continue;
      const ZrObjectType& subtype = field->subtype();
      if (field->isMap()) {
        const ZrRecordSchema* entry = lookup(subtype.getName());
        if (entry == nullptr) {
          ZR_THROW(s_schemaManagerLog, ZrRecordSchemaException(L"schema map entry references an undefined type: " +
                                                                   typeName + L"." + fieldName,
                                                               ZrRecordSchemaException::kMapEntryError));
        }
        if (entry->type().isA(kBaseTypeName)) {
          ZR_THROW(s_schemaManagerLog,
                   ZrRecordSchemaException(
                       L"schema map entry references an object that is not a subrecord: " + typeName + L"." + fieldName,
                       ZrRecordSchemaException::kMapEntryError));
        }
      }
      if (subtype.isA(kBaseTypeName)) continue;
      ZrObjectType super = subtype;
      ZrObjectType parent;
      while (super.getParentType(parent)) {
        if (lookup(parent.getName()) != nullptr) {
          ZR_LOG(s_schemaManagerLog, ZR_LOG_INFO,
                 L"WARNING: Supertype schema was specified for a type derived from ZrObject. The schema may not be "
                 L"used. Derived type is "
                     << subtype.getName() << L". Supertype is " << parent.getName() << L".");
        }
        super = parent;
      }
    }
  }
}

const ZrRecordSchema* ZrRecordSchemaManager::lookup(const std::wstring& typeName) const {
  auto it = m_registry.find(typeName);
  return it == m_registry.end() ? nullptr : it->second.get();
}

#include "sqlite/zrrecordschemaset.h"

#include "schema/zrrecordschema.h"

ZrRecordSchemaSet::ZrRecordSchemaSet() = default;
ZrRecordSchemaSet::~ZrRecordSchemaSet() = default;

const ZrRecordSchema* ZrRecordSchemaSet::lookup(const std::wstring& typeName) const {
  auto it = m_schemas.find(typeName);
  return it == m_schemas.end() ? nullptr : it->second.get();
}

bool ZrRecordSchemaSet::add(std::unique_ptr<ZrRecordSchema> schema) {
  std::wstring name = schema->name();
  return m_schemas.emplace(std::move(name), std::move(schema)).second;
}

#include "schema/zrrecordschema.h"

#include <vector>

#include "config/zrconfigelement.h"
#include "log/zrlog.h"
#include "schema/zrrecordschemaexception.h"

namespace {

ZrLogger* const s_recordSchemaLog = zrGetLogger(L"framework.record.schema");

struct FieldTypeWord {
  const wchar_t* word;
  uint8_t type;
  bool map;
};

constexpr FieldTypeWord kFieldTypes[] = {
    {L"int", ZrFieldSchema::kInt, false},       {L"uint", ZrFieldSchema::kUint, false},
    {L"bool", ZrFieldSchema::kBool, false},     {L"string", ZrFieldSchema::kString, false},
    {L"record", ZrFieldSchema::kRecord, false}, {L"path", ZrFieldSchema::kPath, false},
    {L"map", ZrFieldSchema::kRecord, true},
};

std::unique_ptr<ZrFieldSchema> readField(ZrConfigElement& element) {
  const std::wstring name = element.getAttribute(L"name", true);
  const std::wstring word = element.getAttribute(L"type", true);
  const FieldTypeWord* kind = nullptr;
  for (const FieldTypeWord& candidate : kFieldTypes) {
    if (word == candidate.word) kind = &candidate;
  }
  if (kind == nullptr) element.throwError(L"Unknown type '" + word + L"'");

  auto field = std::make_unique<ZrFieldSchema>(name, kind->type);
  field->setShred(element.getBoolAttribute(L"shred", false, false));
  if (kind->type == ZrFieldSchema::kRecord) {
    field->setSubtype(ZrObjectType(element.getAttribute(L"realtype", true)));
    field->setMap(kind->map);
  } else {
    std::wstring value = element.getAttribute(L"default", false, L"");
    if (!ZrFieldSchema::isValidDefault(kind->type, value)) {
      element.throwError(L"default value of field is an invalid format: " + value);
    }
    field->setDefaultValue(std::move(value));
  }
  return field;
}

std::unique_ptr<ZrIndexSchema> readIndex(ZrConfigElement& element, const ZrRecordSchema& schema) {
  auto index = std::make_unique<ZrIndexSchema>(element.getAttribute(L"name", true));
  index->setUser(element.getBoolAttribute(L"user", false, true));
  index->setAnyMap(element.getBoolAttribute(L"any_map", false, false));
  index->setSpecial(element.getBoolAttribute(L"special", false, false));
  index->setUnique(element.getBoolAttribute(L"unique", false, false));

  std::vector<ZrConfigElementPtr> fields;
  element.getChildren(fields, L"field", false);
  for (const ZrConfigElementPtr& fieldElement : fields) {
    std::wstring name = fieldElement->getAttribute(L"name", true);
    if (!index->special()) {
      const ZrFieldSchema* field = schema.field(name);
      if (field == nullptr) {
        ZR_THROW(s_recordSchemaLog, ZrRecordSchemaException(L"index entry references an undefined field: " + name,
                                                            ZrRecordSchemaException::kIndexEntryError));
      }
      if (!field->shred()) {
        ZR_THROW(s_recordSchemaLog, ZrRecordSchemaException(L"index entry references an unshredded field: " + name,
                                                            ZrRecordSchemaException::kIndexEntryError));
      }
    }
    index->addField(std::move(name));
  }
  return index;
}

}  // namespace

std::unique_ptr<ZrRecordSchema> ZrRecordSchema::fromElement(ZrConfigElement& element,
                                                            const std::wstring& baseTypeName) {
  auto schema = std::make_unique<ZrRecordSchema>(ZrObjectType(element.getAttribute(L"type", true)));

  std::vector<ZrConfigElementPtr> children;
  element.getChildren(children, L"field", false);
  bool anyShredded = false;
  for (const ZrConfigElementPtr& child : children) {
    std::unique_ptr<ZrFieldSchema> field = readField(*child);
    anyShredded = anyShredded || field->shred();
    schema->addField(std::move(field));
  }

  children.clear();
  element.getChildren(children, L"index", false);
  for (const ZrConfigElementPtr& child : children) schema->addIndex(readIndex(*child, *schema));

  schema->setShred(anyShredded || element.getBoolAttribute(L"shred", false, false));
  schema->setSubrecord(!baseTypeName.empty() && !schema->type().isA(baseTypeName));
  return schema;
}

const ZrFieldSchema* ZrRecordSchema::field(const std::wstring& name) const {
  auto it = m_fields.find(name);
  return it == m_fields.end() ? nullptr : it->second.get();
}

const ZrIndexSchema* ZrRecordSchema::index(const std::wstring& name) const {
  auto it = m_indexes.find(name);
  return it == m_indexes.end() ? nullptr : it->second.get();
}

void ZrRecordSchema::addField(std::unique_ptr<ZrFieldSchema> field) {
  std::wstring name = field->name();
  m_fields[std::move(name)] = std::move(field);
}

void ZrRecordSchema::addIndex(std::unique_ptr<ZrIndexSchema> index) {
  std::wstring name = index->name();
  m_indexes[std::move(name)] = std::move(index);
}

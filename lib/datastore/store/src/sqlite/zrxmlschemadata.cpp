/*
 * Parses schema XML into a ZrRecordSchemaSet and checks the references between its record types.
 * The constructor does it all in order: parse the text, read the base type and the schemas, check
 * the record fields, then keep the set in m_schemaSet. An exception on the way means that no
 * object comes into being.
 */
#include "sqlite/zrxmlschemadata.h"

#include <vector>

#include "config/zrconfigelement.h"
#include "config/zrxmlfileparser.h"
#include "log/zrlog.h"
#include "schema/zrrecordschema.h"
#include "schema/zrrecordschemaexception.h"
#include "sqlite/zrrecordschemaset.h"

namespace {

ZrLogger* const s_schemaDataLog = zrGetLogger(L"datastore.xmlschemaparser");

void readSchemas(ZrConfigElement& root, ZrRecordSchemaSet& set) {
  const ZrConfigElementPtr schemas = root.getChild(L"record_schemas", true);
  if (const ZrConfigElementPtr base = schemas->getChild(L"base_type", false)) {
    // Must come before the record_schema loop, which hands the base type name to every schema it
    // builds.
    set.setBaseTypeName(base->getAttribute(L"name", false, L""));
    set.setUseBucketIndex(base->getBoolAttribute(L"useBucketIndex", false, false));
  }
  std::vector<ZrConfigElementPtr> elements;
  schemas->getChildren(elements, L"record_schema", false);
  for (const ZrConfigElementPtr& element : elements) {
    std::unique_ptr<ZrRecordSchema> schema = ZrRecordSchema::fromElement(*element, set.baseTypeName());
    set.add(std::move(schema));
  }
}

// Every map entry must name a type with a schema; a schema given for a
// supertype of a sub-record type is probably never used, which is worth a
// line in the log.
void checkMapEntries(const ZrRecordSchemaSet& set) {
  // Runs once all schemas are in the set, so a field may refer to a type that appears later in the
  // XML.
  for (const auto& [typeName, schema] : set.schemas()) {
    for (const auto& [fieldName, field] : schema->fields()) {
      if (field->type() != ZrFieldSchema::kRecord) continue;
      const ZrObjectType& subtype = field->subtype();
      // Only map fields are refused for a missing schema; a plain record field may name a type
      // without one.
      if (field->isMap() && set.lookup(subtype.getName()) == nullptr) {
        ZR_THROW(s_schemaDataLog, ZrRecordSchemaException(
                                      L"schema map entry references an undefined type: " + typeName + L"." + fieldName,
                                      ZrRecordSchemaException::kMapEntryError));
      }
      // Types derived from the configured base type are expected to have supertypes with schemas,
      // so they get no warning.
      if (!set.baseTypeName().empty() && subtype.isA(set.baseTypeName())) continue;
      ZrObjectType current = subtype;
      ZrObjectType parent;
      // Climbs from the direct parent to the root and never looks at the subtype itself. If C
      // derives from B and B from A, with schemas for A and B, a field of type C logs two lines.
      while (current.getParentType(parent)) {
        if (set.lookup(parent.getName()) != nullptr) {
          ZR_LOG(s_schemaDataLog, ZR_LOG_INFO,
                 L"WARNING: Supertype schema was specified for a type derived from ZrObject. The schema may not be "
                 L"used. Derived type is "
                     << subtype.getName() << L". Supertype is " << parent.getName() << L".");
        }
        current = parent;
      }
    }
  }
}

}  // namespace

ZrXmlSchemaData::ZrXmlSchemaData(const std::wstring& xmlText) : m_text(xmlText) {
  // Xerces has to be initialised before a parser is constructed.
  zrInitXerces();
  auto set = std::make_shared<ZrRecordSchemaSet>();
  ZrXmlFileParser<ZrConfigElement> parser;
  parser.parseString(m_text);
  ZrConfigElement* root = parser.getRoot();
  if (parser.getDocument() == nullptr) {
    ZR_LOG_LOC(s_schemaDataLog, ZR_LOG_ERROR,
               L"Xerces parsing threw generic exception:" << L"the schema text is not well-formed");
  }
  readSchemas(*root, *set);
  checkMapEntries(*set);
  m_schemaSet = std::move(set);
}

ZrXmlSchemaData::~ZrXmlSchemaData() = default;

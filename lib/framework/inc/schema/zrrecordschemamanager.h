#pragma once
// ZrRecordSchemaManager: the process-wide registry of record schemas read
// from the configuration's "record_schemas" element. Its base type is
// always "ZrDatastoreObject"; it checks a configured schema set (map entries
// must name sub-record schemas) and keeps it. Databases read their schemas
// from their own texts, not from here.
//
// Thread safety: configure runs under the manager's lock; lookup takes no
// lock and may run only while no configuration is being applied.

#include <map>
#include <memory>
#include <string>

#include "config/zrconfiglistener.h"
#include "platform/zrmutex.h"
#include "text/zrunicode.h"

class ZrRecordSchema;

class ZrRecordSchemaManager : public ZrConfigListener {
 public:
  static constexpr const wchar_t* kComponentName = L"ZrRecordSchemaManager";
  static constexpr const wchar_t* kBaseTypeName = L"ZrDatastoreObject";

  // The process-wide manager, created (and registered for configuration) on
  // first use; never destroyed.
  static ZrRecordSchemaManager* instance();

  // A manager of its own; registered for configuration when asked.
  explicit ZrRecordSchemaManager(bool registerWithManager);
  ~ZrRecordSchemaManager() override;

  // Reads root's "record_schemas" child; without one nothing changes. A
  // schema replaces an earlier one of the same type. Throws
  // ZrConfigElementException or ZrRecordSchemaException for a bad schema;
  // the schemas registered before the failure stay.
  void configure(ZrConfigElement* root) override;

  // The schema registered for the most-derived type name, or null.
  const ZrRecordSchema* lookup(const std::wstring& typeName) const;
  // A configuration with "record_schemas" has been applied.
  bool isConfigured() const { return m_configured; }

 private:
  void checkMapEntries() const;

  ZrMutex m_lock;
  std::map<std::wstring, std::unique_ptr<ZrRecordSchema>, zr::Utf16Less> m_registry;
  bool m_configured = false;
};

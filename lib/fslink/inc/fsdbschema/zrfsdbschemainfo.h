#pragma once
// ZrFsDbSchemaInfo: the schema record of the sync engine's database
// ("fslink.db"), kept under the key "schema_info": the schema revision of
// the contents (the number of migrations applied), the version of the
// program that wrote it, and the path mode the keys are written in. A
// database without the record counts as revision 0, an empty version and
// munged keys.
//
// Record type "ZrFsDbSchemaInfo" (parent "ZrObject"): "revision" (signed
// 32-bit, required), "build" (a ZrVersion sub-record, required) and
// "path_mode" (signed 32-bit, 0 munged when absent). Printed as
// revision + " (build=" + version + ")".
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "fspath/zrfspathmode.h"
#include "object/zrobject.h"
#include "object/zrversion.h"

class ZrFsDbSchemaInfo : public ZrObject {
 public:
  static constexpr wchar_t kTypeName[] = L"ZrFsDbSchemaInfo";

  // Revision 0, the empty version, munged keys.
  ZrFsDbSchemaInfo();
  ZrFsDbSchemaInfo(int32_t revision, const ZrVersion& build, ZrFsPathMode pathMode);
  ~ZrFsDbSchemaInfo() override;
  ZrFsDbSchemaInfo(const ZrFsDbSchemaInfo&) = delete;
  ZrFsDbSchemaInfo& operator=(const ZrFsDbSchemaInfo&) = delete;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getRevision() const { return m_revision; }
  void setRevision(int32_t revision) { m_revision = revision; }
  const ZrVersion& getBuild() const { return *m_build; }
  void setBuild(const ZrVersion& build) { *m_build = build; }
  ZrFsPathMode getPathMode() const { return m_pathMode; }
  void setPathMode(ZrFsPathMode mode) { m_pathMode = mode; }

 private:
  int32_t m_revision = 0;
  // Never null.
  std::unique_ptr<ZrVersion> m_build;
  ZrFsPathMode m_pathMode = ZrFsPathMode::kMunged;
};

// revision + " (build=" + version + ")".
std::wostream& operator<<(std::wostream& os, const ZrFsDbSchemaInfo& info);

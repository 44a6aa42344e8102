/*
 * Carries a schema's revision, build version and path mode, and moves them between the object and
 * a record through one exchange routine that serves both loading and saving.
 */
#include "fsdbschema/zrfsdbschemainfo.h"

#include <ostream>

#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"

namespace {

constexpr char kRevisionField[] = "revision";
constexpr char kBuildField[] = "build";
constexpr char kPathModeField[] = "path_mode";

}  // namespace

ZrFsDbSchemaInfo::ZrFsDbSchemaInfo() : m_build(std::make_unique<ZrVersion>()) {}

ZrFsDbSchemaInfo::ZrFsDbSchemaInfo(int32_t revision, const ZrVersion& build, ZrFsPathMode pathMode)
    : m_revision(revision), m_build(std::make_unique<ZrVersion>(build)), m_pathMode(pathMode) {}

ZrFsDbSchemaInfo::~ZrFsDbSchemaInfo() = default;

void ZrFsDbSchemaInfo::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSignedInt32Field(ex, kRevisionField, m_revision);
  exchangeObjectField(ex, kBuildField, m_build);
  // An exchange that leaves no build gets a default one, so m_build stays set, as both
  // constructors leave it.
  if (!m_build) m_build = std::make_unique<ZrVersion>();
  if (ex.isLoading()) {
    int32_t mode = 0;
    // A record whose path_mode is missing or unreadable loads as mode 0, not as whatever mode the
    // object held before.
    if (ZrRecordAccess::getSignedInt32(ex.record(), kPathModeField, mode) != ZrRecordAccess::kFound) mode = 0;
    m_pathMode = static_cast<ZrFsPathMode>(mode);
    return;
  }
  ZrRecordAccess::setSignedInt32(ex.record(), kPathModeField, static_cast<int32_t>(m_pathMode),
                                 ZrRecordAccess::kKeepFlags);
}

std::wostream& operator<<(std::wostream& os, const ZrFsDbSchemaInfo& info) {
  return os << info.getRevision() << L" (build=" << info.getBuild() << L")";
}

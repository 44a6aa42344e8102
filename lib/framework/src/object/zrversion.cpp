#include "object/zrversion.h"

#include <ostream>

#include "object/zrrecordaccess.h"

namespace {

// A byte member stored with the unsigned 32 kind; required.
void exchangeByteField(ZrRecordExchange& ex, const char* name, uint8_t& member) {
  uint32_t value = member;
  exchangeInt32Field(ex, name, value);
  if (ex.isLoading()) member = static_cast<uint8_t>(value);
}

}  // namespace

ZrVersion::ZrVersion(uint8_t majorNumber, uint8_t minorNumber, uint8_t revision, uint32_t build, uint32_t buildDate)
    : m_major(majorNumber), m_minor(minorNumber), m_revision(revision), m_build(build), m_buildDate(buildDate) {}

ZrVersion::~ZrVersion() = default;

void ZrVersion::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeByteField(ex, "major", m_major);
  exchangeByteField(ex, "minor", m_minor);
  exchangeByteField(ex, "revision", m_revision);
  exchangeInt32Field(ex, "build", m_build);
  exchangeInt32Field(ex, "buildDate", m_buildDate);
}

bool ZrVersion::operator==(const ZrVersion& other) const {
  return m_major == other.m_major && m_minor == other.m_minor && m_revision == other.m_revision &&
         m_build == other.m_build;
}

bool ZrVersion::isNewerThan(const ZrVersion& other) const {
  if (m_major != other.m_major) return other.m_major < m_major;
  if (m_minor != other.m_minor) return other.m_minor < m_minor;
  if (m_revision != other.m_revision) return other.m_revision < m_revision;
  return other.m_build < m_build;
}

std::wstring ZrVersion::toString() const {
  return std::to_wstring(m_major) + L'.' + std::to_wstring(m_minor) + L'.' + std::to_wstring(m_revision) + L'.' +
         std::to_wstring(m_build) + L'.' + std::to_wstring(m_buildDate);
}

std::wostream& operator<<(std::wostream& os, const ZrVersion& version) { return os << version.toString(); }

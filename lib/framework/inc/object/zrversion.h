#pragma once
// ZrVersion: a five-part version number (major, minor, revision, build and
// build date written as the decimal number yyyymmdd) with its ordering and
// its text form "major.minor.revision.build.buildDate".
//
// Two versions are equal, and one is newer than the other, by major, minor,
// revision and build alone; the build date never takes part. In a record the
// five numbers are required unsigned 32-bit fields; the three small ones are
// cut to 8 bits when loaded.
//
// Thread safety: none; a version is a plain value used by one thread at a
// time (constants are only read).

#include <cstdint>
#include <iosfwd>
#include <string>

#include "object/zrobject.h"

class ZrVersion : public ZrObject {
 public:
  ZrVersion() = default;
  ZrVersion(uint8_t majorNumber, uint8_t minorNumber, uint8_t revision, uint32_t build, uint32_t buildDate);
  ZrVersion(const ZrVersion&) = default;
  ZrVersion& operator=(const ZrVersion&) = default;
  ~ZrVersion() override;

  void exchange(ZrRecordExchange& ex) override;

  // Major, minor, revision and build equal; the build date is not compared.
  bool operator==(const ZrVersion& other) const;
  // Greater in the order major, minor, revision, build (each unsigned).
  bool isNewerThan(const ZrVersion& other) const;

  uint8_t getMajor() const { return m_major; }
  uint8_t getMinor() const { return m_minor; }
  uint8_t getRevision() const { return m_revision; }
  uint32_t getBuild() const { return m_build; }
  uint32_t getBuildDate() const { return m_buildDate; }

  // "2.0.44.122879.20140122": the five numbers in decimal joined by ".".
  std::wstring toString() const;

 private:
  uint8_t m_major = 0;
  uint8_t m_minor = 0;
  uint8_t m_revision = 0;
  uint32_t m_build = 0;
  uint32_t m_buildDate = 0;
};

// Writes the text form (toString), not the record form of ZrObject.
std::wostream& operator<<(std::wostream& os, const ZrVersion& version);

#pragma once
// ZR::ZrVersion: a version number (major, minor) as the client library's
// interfaces pass it by value. A plain value: no virtual table, any thread.

#include <cstdint>

namespace ZR {

class ZrVersion {
 public:
  ZrVersion() = default;
  ZrVersion(int32_t major, int32_t minor) : m_major(major), m_minor(minor) {}
  ZrVersion(const ZrVersion&) = default;
  ZrVersion& operator=(const ZrVersion&) = default;

  int32_t getMajor() const { return m_major; }
  int32_t getMinor() const { return m_minor; }

  int32_t m_major = 0;
  int32_t m_minor = 0;
};

}  // namespace ZR

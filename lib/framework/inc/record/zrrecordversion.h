#pragma once
// The major and minor numbers that records write into their header and
// check when they are read (only the major must match). Built in: 5.2; the
// protocol's configuration override replaces both for the rest of the process.
//
// Thread safety: all functions may be called from any thread.

#include <cstdint>

class ZrRecordVersion {
 public:
  static constexpr uint8_t kBuiltInMajor = 5;
  static constexpr uint8_t kBuiltInMinor = 2;

  static uint8_t majorNumber();
  static uint8_t minorNumber();
  // Called by the protocol override.
  static void setVersion(uint8_t majorNumber, uint8_t minorNumber);
  static void resetToBuiltIn() { setVersion(kBuiltInMajor, kBuiltInMinor); }
};

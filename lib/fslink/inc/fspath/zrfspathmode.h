#pragma once
// How the sync engine keys the paths it records: by the munged (upper-cased)
// path under its volume alias, or by the virtual drive's path. A database is
// written in one mode for its whole life and records which.

#include <cstdint>

enum class ZrFsPathMode : int32_t {
  kMunged = 0,
  kVirtual = 1,
};

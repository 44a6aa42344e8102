#pragma once
// ZrVolumeStatus: the outcome codes of volume operations. Blocking operations
// return them, asynchronous ones hand them to their listener's callback.
// Callers pass on codes they do not handle unchanged. ZrVolume repeats the
// names, so volume code writes ZrVolume::NOT_FOUND.
//
// Constants only; name() is safe from any thread.

#include <cstdint>
#include <string>

struct ZrVolumeStatus {
  static constexpr int32_t OK = 0;
  // No record at the path, or the record is marked deleted.
  static constexpr int32_t NOT_FOUND = 1;
  static constexpr int32_t ACCESS_DENIED = 2;
  // A failure that outlived the retries, a caught exception, an operation the
  // volume does not offer, or no volume for the path.
  static constexpr int32_t ERROR = 3;
  // The request is invalid for this volume.
  static constexpr int32_t QUERY_DISALLOWED = 4;
  // Named for failure reports only.
  static constexpr int32_t CONNECTION_FAILURE = 5;
  // The bucket is not writable on this volume.
  static constexpr int32_t WRITE_DISABLED = 6;

  // The text failure reports print: "OK", "NOT_FOUND", ...; a code without a
  // name prints as its decimal number.
  static std::wstring name(int32_t status);
};

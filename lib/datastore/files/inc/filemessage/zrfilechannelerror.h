#pragma once
// ZrFileChannelError: the error numbers under which the service end of the
// file channel counts its answers in the transfer metrics, paired with the
// status code of the answer. Success, every accepted step of a push and the
// refusals that need no number of their own count under kNone.
//
// Constants only; usable from any thread.

#include <cstdint>

struct ZrFileChannelError {
  static constexpr int32_t kNone = 0;
  // "GetFile": the file group lookup failed other than "not found" or
  // "access denied" (code 4, "system error").
  static constexpr int32_t kGetGroupLookup = 10001;
  // "GetFile": I/O error while preparing the file reply (code 4).
  static constexpr int32_t kGetFileIo = 10002;
  // "GetFile": storage error while preparing the file reply (code 4).
  static constexpr int32_t kGetFileStorage = 10003;
  // "PushFile": size reconciliation of a resumable push failed (code 4).
  static constexpr int32_t kPushSizeReconciliation = 10004;
  // "PushFile": creating the storage file raised a storage error (code 4).
  static constexpr int32_t kPushCreateRaised = 10005;
  // "PushFile": creating the storage file returned a failure (code 4).
  static constexpr int32_t kPushCreateFailed = 10006;
  // "PushFile": the storage preferences lookup failed (code 4).
  static constexpr int32_t kPushPrefsLookup = 10007;
  // "PushFile": saving the group with its new storage key failed (code 4).
  static constexpr int32_t kPushSaveBeforeTransfer = 10008;
  // "PushFile": the quota lookup failed (code 4).
  static constexpr int32_t kPushQuotaLookup = 10009;
  // "PushFile": the file group lookup failed (codes 2, 3 or 4).
  static constexpr int32_t kPushGroupLookup = 10010;
  // "PushFile": the saved version is not present after the transfer (code 4).
  static constexpr int32_t kPushNotPresent = 10011;
  // "PushFile": saving the group after the transfer failed (code 4).
  static constexpr int32_t kPushSaveAfterTransfer = 10012;
  // A record of the wrong type or a missing file info (code 3 or 4).
  static constexpr int32_t kWrongRecord = 10013;
};

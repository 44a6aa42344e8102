#pragma once
// ZrWipeRequest: a user's order to wipe one of their devices remotely. The
// service stores it as a member of the device's "data_wipe" reference
// vector; the wipe manager of that device picks it up, runs the wipe and
// records the outcome in it.
//
// Record: the fields of ZrDatastoreObject, then "requester_id" (the user who
// ordered the wipe, -1 when unknown), "status" (0 new, 1 received, 2
// completed), "num_files_removed" and "num_failures" (counts the wipers
// reported), all signed 32-bit and required; "time_completed" (seconds
// since 1970, 0 until completed) and "authentication_key" (the key that
// authorises the device's status reports; never logged) are optional.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"

class ZrWipeRequest : public ZrDatastoreObject {
 public:
  // The vector of the device object that holds its wipe requests.
  static constexpr wchar_t kDataWipeVector[] = L"data_wipe";

  // Values of "status".
  static constexpr int32_t kStatusNew = 0;
  static constexpr int32_t kStatusReceived = 1;
  static constexpr int32_t kStatusCompleted = 2;

  static constexpr int32_t kNoRequester = -1;

  ZrWipeRequest() = default;
  ZrWipeRequest(const ZrWipeRequest&) = default;
  ZrWipeRequest& operator=(const ZrWipeRequest&) = default;
  ~ZrWipeRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  // The device to wipe: the path of the "data_wipe" vector the request is a
  // member of (removed memberships do not count). Without one, logs an
  // error on "datastore.datastore_object" and returns an empty DsId.
  ZrDsId getTargetDsId() const;

  int32_t getRequesterId() const { return m_requesterId; }
  void setRequesterId(int32_t id) { m_requesterId = id; }
  int32_t getStatus() const { return m_status; }
  void setStatus(int32_t status) { m_status = status; }
  int32_t getNumFilesRemoved() const { return m_numFilesRemoved; }
  void setNumFilesRemoved(int32_t count) { m_numFilesRemoved = count; }
  int32_t getNumFailures() const { return m_numFailures; }
  void setNumFailures(int32_t count) { m_numFailures = count; }
  int64_t getTimeCompleted() const { return m_timeCompleted; }
  void setTimeCompleted(int64_t seconds) { m_timeCompleted = seconds; }
  const std::wstring& getAuthenticationKey() const { return m_authenticationKey; }
  void setAuthenticationKey(const std::wstring& key) { m_authenticationKey = key; }

 private:
  int32_t m_requesterId = kNoRequester;
  int32_t m_status = kStatusNew;
  int32_t m_numFilesRemoved = 0;
  int32_t m_numFailures = 0;
  int64_t m_timeCompleted = 0;
  std::wstring m_authenticationKey;
};

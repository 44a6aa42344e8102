#pragma once
// ZrAuthResponse: the body of the server's answer to "zr.auth": the outcome
// of the login, and for a user who logged in, the user's id, display name
// and metadata generation on the server.
//
// Record: "authenticationResult", "userId" (signed 32-bit), "displayName"
// (text), all required; "metdataGeneration" (signed 32-bit, so spelt on the
// wire; optional, default -1).
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrAuthResponse : public ZrObject {
 public:
  static constexpr int32_t kNoUserId = -1;
  static constexpr int32_t kNoMetadataGeneration = -1;

  ZrAuthResponse() = default;
  ZrAuthResponse(const ZrAuthResponse&) = default;
  ZrAuthResponse& operator=(const ZrAuthResponse&) = default;
  ~ZrAuthResponse() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getAuthenticationResult() const { return m_authenticationResult; }
  void setAuthenticationResult(int32_t result) { m_authenticationResult = result; }
  int32_t getUserId() const { return m_userId; }
  void setUserId(int32_t userId) { m_userId = userId; }
  const std::wstring& getDisplayName() const { return m_displayName; }
  void setDisplayName(const std::wstring& name) { m_displayName = name; }
  int32_t getMetadataGeneration() const { return m_metadataGeneration; }
  void setMetadataGeneration(int32_t generation) { m_metadataGeneration = generation; }

 private:
  int32_t m_authenticationResult = 0;
  int32_t m_userId = 0;
  std::wstring m_displayName;
  int32_t m_metadataGeneration = kNoMetadataGeneration;
};

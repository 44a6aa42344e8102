#pragma once
// ZrHelloResponse: the body of the server's answer to "zr.hello": the
// heartbeat interval to use, the login challenge (hash algorithm, the user's
// password salt and a nonce for this handshake), the server's verdict on the
// agent, the result and, for result 13, where to reconnect instead.
//
// Record: "heartbeatInterval", "hashAlgorithm" (signed 32-bit), "salt",
// "nonce" (binary), "agentInfo" (ZrCapability sub-record), "result" (signed
// 32-bit), all required; "redirectionEndPoint" (ZrRedirectionEndPoint
// sub-record, optional, default the empty end point). Salt and nonce never
// appear in a text form of the record.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <vector>

#include "handshake/zrcapability.h"
#include "handshake/zrredirectionendpoint.h"
#include "object/zrobject.h"

class ZrHelloResponse : public ZrObject {
 public:
  // Values of "hashAlgorithm".
  static constexpr int32_t kHashNone = 1;
  static constexpr int32_t kHashMd5 = 2;
  static constexpr int32_t kHashSha1 = 3;
  // The "result" that sends the client to the redirection end point.
  static constexpr int32_t kResultRedirect = 13;

  ZrHelloResponse() = default;
  ZrHelloResponse(const ZrHelloResponse&) = default;
  ZrHelloResponse& operator=(const ZrHelloResponse&) = default;
  ~ZrHelloResponse() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getHeartbeatInterval() const { return m_heartbeatInterval; }
  void setHeartbeatInterval(int32_t seconds) { m_heartbeatInterval = seconds; }
  int32_t getHashAlgorithm() const { return m_hashAlgorithm; }
  void setHashAlgorithm(int32_t algorithm) { m_hashAlgorithm = algorithm; }
  const std::vector<uint8_t>& getSalt() const { return m_salt; }
  void setSalt(const std::vector<uint8_t>& salt) { m_salt = salt; }
  const std::vector<uint8_t>& getNonce() const { return m_nonce; }
  void setNonce(const std::vector<uint8_t>& nonce) { m_nonce = nonce; }
  const ZrCapability& getAgentInfo() const { return m_agentInfo; }
  void setAgentInfo(const ZrCapability& agentInfo) { m_agentInfo = agentInfo; }
  int32_t getResult() const { return m_result; }
  void setResult(int32_t result) { m_result = result; }
  const ZrRedirectionEndPoint& getRedirectionEndPoint() const { return m_redirectionEndPoint; }
  void setRedirectionEndPoint(const ZrRedirectionEndPoint& endPoint) { m_redirectionEndPoint = endPoint; }

 private:
  int32_t m_heartbeatInterval = 0;
  int32_t m_hashAlgorithm = 0;
  std::vector<uint8_t> m_salt;
  std::vector<uint8_t> m_nonce;
  ZrCapability m_agentInfo;
  int32_t m_result = 0;
  ZrRedirectionEndPoint m_redirectionEndPoint;
};

#pragma once
// ZrAuthenticationRequest: the body of the "zr.auth" request: the login
// proof, a digest of the hello response's nonce and the salted password
// digest. The password itself never travels.
//
// Record: "hash" (binary, required). The digest never appears in a text
// form of the record.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <vector>

#include "object/zrobject.h"

class ZrAuthenticationRequest : public ZrObject {
 public:
  ZrAuthenticationRequest() = default;
  ZrAuthenticationRequest(const ZrAuthenticationRequest&) = default;
  ZrAuthenticationRequest& operator=(const ZrAuthenticationRequest&) = default;
  ~ZrAuthenticationRequest() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::vector<uint8_t>& getHash() const { return m_hash; }
  void setHash(const std::vector<uint8_t>& hash) { m_hash = hash; }

 private:
  std::vector<uint8_t> m_hash;
};

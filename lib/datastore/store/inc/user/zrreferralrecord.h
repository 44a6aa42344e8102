#pragma once
// ZrReferralRecord: how a user came to the service, kept in the user's
// "referral_map": the referring partner, the product and a time stamp whose
// meaning is the service's. All three fields are required.
//
// A plain value type (copies are independent); one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrReferralRecord : public ZrObject {
 public:
  ZrReferralRecord() = default;
  ZrReferralRecord(const ZrReferralRecord&) = default;
  ZrReferralRecord& operator=(const ZrReferralRecord&) = default;
  ~ZrReferralRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getPartner() const { return m_partner; }
  void setPartner(const std::wstring& partner) { m_partner = partner; }
  const std::wstring& getProduct() const { return m_product; }
  void setProduct(const std::wstring& product) { m_product = product; }
  int64_t getTimestamp() const { return m_timestamp; }
  void setTimestamp(int64_t timestamp) { m_timestamp = timestamp; }

  bool operator==(const ZrReferralRecord& other) const {
    return m_partner == other.m_partner && m_product == other.m_product && m_timestamp == other.m_timestamp;
  }

 private:
  std::wstring m_partner;
  std::wstring m_product;
  int64_t m_timestamp = 0;
};

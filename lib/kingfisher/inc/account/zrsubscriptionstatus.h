#pragma once
// ZrSubscriptionStatus: the account's plan status as the service reports
// it, the notices the user has dismissed and a few account limits. The
// service writes the status and limits; the client writes the dismissed and
// seen flags.
//
// Record: the fields of ZrDatastoreObject, then in this order, required:
// "status" (unsigned 8-bit plan status code), "trial_days_left" (signed
// 16-bit), and the bool flags "trial_ending_dismissed",
// "trial_ending_soon_dismissed", "trial_over_dismissed",
// "sub_ending_dismissed", "sub_ending_soon_dismissed", "sub_over_dismissed";
// then optional (a missing one takes its default): "partner_code" (text,
// ""), "max_upload_rate" (unsigned 8-bit, 100), "max_workspaces" (signed
// 32-bit, -1), "group_user_type" (unsigned 8-bit, 0), "free_account" (bool),
// "max_pl_sz" (signed 32-bit, 2048), "user_verified",
// "has_upgraded_to_larch", "has_seen_upgrade_offer",
// "has_seen_quota_upgrade_offer" (bool, false). The sync priority "sp" of a
// new record is 5000, so the syncers bring it early.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <string>

#include "dsobject/zrdatastoreobject.h"

class ZrSubscriptionStatus : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kSubscriptionSyncPriority = 5000;
  static constexpr uint8_t kDefaultMaxUploadRate = 100;
  static constexpr int32_t kDefaultMaxWorkspaces = -1;
  static constexpr int32_t kDefaultMaxPlSize = 2048;

  static constexpr char kStatusField[] = "status";
  static constexpr char kTrialDaysLeftField[] = "trial_days_left";
  static constexpr char kTrialEndingDismissedField[] = "trial_ending_dismissed";
  static constexpr char kTrialEndingSoonDismissedField[] = "trial_ending_soon_dismissed";
  static constexpr char kTrialOverDismissedField[] = "trial_over_dismissed";
  static constexpr char kSubEndingDismissedField[] = "sub_ending_dismissed";
  static constexpr char kSubEndingSoonDismissedField[] = "sub_ending_soon_dismissed";
  static constexpr char kSubOverDismissedField[] = "sub_over_dismissed";
  static constexpr char kPartnerCodeField[] = "partner_code";
  static constexpr char kMaxUploadRateField[] = "max_upload_rate";
  static constexpr char kMaxWorkspacesField[] = "max_workspaces";
  static constexpr char kGroupUserTypeField[] = "group_user_type";
  static constexpr char kFreeAccountField[] = "free_account";
  static constexpr char kMaxPlSizeField[] = "max_pl_sz";
  static constexpr char kUserVerifiedField[] = "user_verified";
  static constexpr char kHasUpgradedToLarchField[] = "has_upgraded_to_larch";
  static constexpr char kHasSeenUpgradeOfferField[] = "has_seen_upgrade_offer";
  static constexpr char kHasSeenQuotaUpgradeOfferField[] = "has_seen_quota_upgrade_offer";

  ZrSubscriptionStatus();
  ZrSubscriptionStatus(const ZrSubscriptionStatus&) = default;
  ZrSubscriptionStatus& operator=(const ZrSubscriptionStatus&) = default;
  ~ZrSubscriptionStatus() override;

  void exchange(ZrRecordExchange& ex) override;

  uint8_t getStatus() const { return m_status; }
  void setStatus(uint8_t status) { m_status = status; }
  int16_t getTrialDaysLeft() const { return m_trialDaysLeft; }
  void setTrialDaysLeft(int16_t days) { m_trialDaysLeft = days; }
  bool isTrialEndingDismissed() const { return m_trialEndingDismissed; }
  void setTrialEndingDismissed(bool dismissed) { m_trialEndingDismissed = dismissed; }
  bool isTrialEndingSoonDismissed() const { return m_trialEndingSoonDismissed; }
  void setTrialEndingSoonDismissed(bool dismissed) { m_trialEndingSoonDismissed = dismissed; }
  bool isTrialOverDismissed() const { return m_trialOverDismissed; }
  void setTrialOverDismissed(bool dismissed) { m_trialOverDismissed = dismissed; }
  bool isSubEndingDismissed() const { return m_subEndingDismissed; }
  void setSubEndingDismissed(bool dismissed) { m_subEndingDismissed = dismissed; }
  bool isSubEndingSoonDismissed() const { return m_subEndingSoonDismissed; }
  void setSubEndingSoonDismissed(bool dismissed) { m_subEndingSoonDismissed = dismissed; }
  bool isSubOverDismissed() const { return m_subOverDismissed; }
  void setSubOverDismissed(bool dismissed) { m_subOverDismissed = dismissed; }
  const std::wstring& getPartnerCode() const { return m_partnerCode; }
  void setPartnerCode(const std::wstring& code) { m_partnerCode = code; }
  uint8_t getMaxUploadRate() const { return m_maxUploadRate; }
  void setMaxUploadRate(uint8_t rate) { m_maxUploadRate = rate; }
  int32_t getMaxWorkspaces() const { return m_maxWorkspaces; }
  void setMaxWorkspaces(int32_t count) { m_maxWorkspaces = count; }
  uint8_t getGroupUserType() const { return m_groupUserType; }
  void setGroupUserType(uint8_t type) { m_groupUserType = type; }
  bool isFreeAccount() const { return m_freeAccount; }
  void setFreeAccount(bool free) { m_freeAccount = free; }
  int32_t getMaxPlSize() const { return m_maxPlSize; }
  void setMaxPlSize(int32_t size) { m_maxPlSize = size; }
  bool isUserVerified() const { return m_userVerified; }
  void setUserVerified(bool verified) { m_userVerified = verified; }
  bool hasUpgradedToLarch() const { return m_hasUpgradedToLarch; }
  void setHasUpgradedToLarch(bool upgraded) { m_hasUpgradedToLarch = upgraded; }
  bool hasSeenUpgradeOffer() const { return m_hasSeenUpgradeOffer; }
  void setHasSeenUpgradeOffer(bool seen) { m_hasSeenUpgradeOffer = seen; }
  bool hasSeenQuotaUpgradeOffer() const { return m_hasSeenQuotaUpgradeOffer; }
  void setHasSeenQuotaUpgradeOffer(bool seen) { m_hasSeenQuotaUpgradeOffer = seen; }

 private:
  uint8_t m_status = 0;
  int16_t m_trialDaysLeft = 0;
  bool m_trialEndingDismissed = false;
  bool m_trialEndingSoonDismissed = false;
  bool m_trialOverDismissed = false;
  bool m_subEndingDismissed = false;
  bool m_subEndingSoonDismissed = false;
  bool m_subOverDismissed = false;
  std::wstring m_partnerCode;
  uint8_t m_maxUploadRate = kDefaultMaxUploadRate;
  int32_t m_maxWorkspaces = kDefaultMaxWorkspaces;
  uint8_t m_groupUserType = 0;
  bool m_freeAccount = false;
  int32_t m_maxPlSize = kDefaultMaxPlSize;
  bool m_userVerified = false;
  bool m_hasUpgradedToLarch = false;
  bool m_hasSeenUpgradeOffer = false;
  bool m_hasSeenQuotaUpgradeOffer = false;
};

#include "account/zrsubscriptionstatus.h"

#include "field/zrcloudrecordfields.h"
#include "object/zrrecordaccess.h"

ZrSubscriptionStatus::ZrSubscriptionStatus() { setSyncPriority(kSubscriptionSyncPriority); }

ZrSubscriptionStatus::~ZrSubscriptionStatus() = default;

void ZrSubscriptionStatus::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  zr_cloud_fields::exchangeUInt8Field(ex, kStatusField, m_status, kFlags);
  zr_cloud_fields::exchangeInt16Field(ex, kTrialDaysLeftField, m_trialDaysLeft, kFlags);
  exchangeBoolField(ex, kTrialEndingDismissedField, m_trialEndingDismissed);
  exchangeBoolField(ex, kTrialEndingSoonDismissedField, m_trialEndingSoonDismissed);
  exchangeBoolField(ex, kTrialOverDismissedField, m_trialOverDismissed);
  exchangeBoolField(ex, kSubEndingDismissedField, m_subEndingDismissed);
  exchangeBoolField(ex, kSubEndingSoonDismissedField, m_subEndingSoonDismissed);
  exchangeBoolField(ex, kSubOverDismissedField, m_subOverDismissed);
  exchangeStringFieldWithDefault(ex, kPartnerCodeField, m_partnerCode, kFlags);
  zr_cloud_fields::exchangeUInt8FieldWithDefault(ex, kMaxUploadRateField, m_maxUploadRate, kDefaultMaxUploadRate,
                                                 kFlags);
  zr_cloud_fields::exchangeSignedInt32FieldWithDefault(ex, kMaxWorkspacesField, m_maxWorkspaces, kDefaultMaxWorkspaces,
                                                       kFlags);
  zr_cloud_fields::exchangeUInt8FieldWithDefault(ex, kGroupUserTypeField, m_groupUserType, 0, kFlags);
  exchangeBoolFieldWithDefault(ex, kFreeAccountField, m_freeAccount, false, kFlags);
  zr_cloud_fields::exchangeSignedInt32FieldWithDefault(ex, kMaxPlSizeField, m_maxPlSize, kDefaultMaxPlSize, kFlags);
  exchangeBoolFieldWithDefault(ex, kUserVerifiedField, m_userVerified, false, kFlags);
  exchangeBoolFieldWithDefault(ex, kHasUpgradedToLarchField, m_hasUpgradedToLarch, false, kFlags);
  exchangeBoolFieldWithDefault(ex, kHasSeenUpgradeOfferField, m_hasSeenUpgradeOffer, false, kFlags);
  exchangeBoolFieldWithDefault(ex, kHasSeenQuotaUpgradeOfferField, m_hasSeenQuotaUpgradeOffer, false, kFlags);
}

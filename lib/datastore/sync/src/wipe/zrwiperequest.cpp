#include "wipe/zrwiperequest.h"

#include "dsobject/zrrefvectormembership.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"

namespace {

ZrLogger* datastoreObjectLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.datastore_object");
  return s_log;
}

constexpr char kRequesterIdField[] = "requester_id";
constexpr char kStatusField[] = "status";
constexpr char kNumFilesRemovedField[] = "num_files_removed";
constexpr char kNumFailuresField[] = "num_failures";
constexpr char kTimeCompletedField[] = "time_completed";
constexpr char kAuthenticationKeyField[] = "authentication_key";

constexpr int64_t kNotCompleted = 0;
constexpr bool kLiveMembershipsOnly = false;

}  // namespace

ZrWipeRequest::~ZrWipeRequest() = default;

void ZrWipeRequest::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeSignedInt32Field(ex, kRequesterIdField, m_requesterId);
  exchangeSignedInt32Field(ex, kStatusField, m_status);
  exchangeSignedInt32Field(ex, kNumFilesRemovedField, m_numFilesRemoved);
  exchangeSignedInt32Field(ex, kNumFailuresField, m_numFailures);
  exchangeInt64FieldWithDefault(ex, kTimeCompletedField, m_timeCompleted, kNotCompleted, ZrRecordAccess::kKeepFlags);
  exchangeStringFieldWithDefault(ex, kAuthenticationKeyField, m_authenticationKey, ZrRecordAccess::kKeepFlags);
}

ZrDsId ZrWipeRequest::getTargetDsId() const {
  const ZrRefVectorMembership* membership = findMembership(ZrDsId(), kDataWipeVector, kLiveMembershipsOnly);
  if (membership == nullptr) {
    ZR_LOG_LOC(datastoreObjectLog(), ZR_LOG_ERROR,
               L"cannot find any " << kDataWipeVector << L" membership. wipe request dsid = " << getDsId());
    return ZrDsId();
  }
  return membership->getOwner();
}

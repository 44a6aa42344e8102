#include "searchdata/zrsearchuserresult.h"

#include "object/zrrecordaccess.h"
#include "search/zrsearchexchange.h"
#include "search/zrsearchscore.h"
#include "user/zruser.h"

namespace {

constexpr char kUserRecordKey[] = "rec";

// "rec": the user's record as a nested record, required.
void exchangeUserRecord(ZrRecordExchange& ex, ZrRecord& member) {
  if (!ex.isLoading()) {
    ex.record().getField(kUserRecordKey).setRecord(member, ZrRecordAccess::kKeepFlags);
    return;
  }
  const ZrRecordField field = ex.record().lookupField(kUserRecordKey);
  if (!field.isValid()) ZrRecordAccess::throwExchangeFailed(kUserRecordKey, ZrRecordAccess::kMissing);
  ZrRecord loaded;
  if (field.getType() != ZrValue::kRecord || !field.getRecord(loaded)) {
    ZrRecordAccess::throwExchangeFailed(kUserRecordKey, ZrRecordAccess::kWrongKind);
  }
  member = loaded;
}

}  // namespace

ZrSearchUserResult::User::User(float score, const ZrRecord& record) : m_score(floatToScoreText(score)), m_rec(record) {}

ZrSearchUserResult::User::~User() = default;

void ZrSearchUserResult::User::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeSearchUtf8Field(ex, "score", m_score);
  exchangeUserRecord(ex, m_rec);
}

std::unique_ptr<ZrUser> ZrSearchUserResult::User::getUser() const {
  auto user = std::make_unique<ZrUser>();
  user->load(m_rec);
  return user;
}

ZrSearchUserResult::~ZrSearchUserResult() = default;

void ZrSearchUserResult::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeBoolField(ex, "more", m_more);
  exchangeObjectVectorField(ex, "users", m_users);
  exchangeStringField(ex, "err", m_err);
  exchangeSignedInt32Field(ex, "id", m_id);
}

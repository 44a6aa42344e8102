/*
 * Keeps one cache's size limit in a datastore object beside the cache's name; the limit is
 * exchanged with kNoLimit as its default, and a new object carries a stock name until another is
 * set.
 */
#include "filecachemanager/zrcachelimit.h"

#include "object/zrrecordaccess.h"

namespace {
namespace cachelimit {
constexpr char kNameField[] = "name";
constexpr char kLimitField[] = "limit";
constexpr wchar_t kNewName[] = L"Cache None";
}  // namespace cachelimit
}  // namespace

ZrCacheLimit::ZrCacheLimit() : m_name(cachelimit::kNewName) { setAccessFlags(kCacheLimitAccessFlags); }

ZrCacheLimit::~ZrCacheLimit() = default;

void ZrCacheLimit::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  exchangeStringFieldWithDefault(ex, cachelimit::kNameField, m_name, 0);
  exchangeInt64FieldWithDefault(ex, cachelimit::kLimitField, m_limit, kNoLimit, 0);
}

#include "bulletin/zrbulletin.h"

#include "field/zrcloudrecordfields.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecordfield.h"

namespace {

constexpr wchar_t kBulletinLoggerName[] = L"datastore.datastore_object";
// The display counters belong to this workspace and are never synced.
constexpr uint8_t kLocalFieldFlags = ZrRecordField::kLocal;

}  // namespace

ZrBulletin::ZrBulletin() : m_log(zrGetLogger(kBulletinLoggerName)) {}

ZrBulletin::~ZrBulletin() = default;

void ZrBulletin::exchange(ZrRecordExchange& ex) {
  ZrBulletinControl::exchange(ex);
  constexpr uint8_t kFlags = ZrRecordAccess::kKeepFlags;
  exchangeBoolField(ex, kPublicField, m_public);
  exchangeBoolField(ex, kEnabledField, m_enabled);
  zr_cloud_fields::exchangeUInt8Field(ex, kPriorityField, m_priority, kFlags);
  exchangeStringFieldWithDefault(ex, kDefaultLocaleField, m_defaultLocale, kFlags);
  zr_cloud_fields::exchangeTextMapFieldWithDefault(ex, kTitleMapField, m_titleMap, kFlags);
  zr_cloud_fields::exchangeTextMapField(ex, kTextMapField, m_textMap, kFlags);
  exchangeStringField(ex, kUrlField, m_url);
  zr_cloud_fields::exchangeUInt16FieldWithDefault(ex, kTimesWsField, m_timesWs, 0, kLocalFieldFlags);
  exchangeInt64FieldWithDefault(ex, kLastTimeWsField, m_lastTimeWs, 0, kLocalFieldFlags);
}

void ZrBulletin::addTitle(const std::wstring& locale, const std::wstring& title) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Adding title to title map " << getDsId().getPath() << L" with locale " << locale);
  m_titleMap.insert_or_assign(locale, title);
}

void ZrBulletin::addText(const std::wstring& locale, const std::wstring& text) {
  ZR_LOG(m_log, ZR_LOG_DEBUG2, L"Adding text to text map " << getDsId().getPath() << L" with locale " << locale);
  m_textMap.insert_or_assign(locale, text);
}

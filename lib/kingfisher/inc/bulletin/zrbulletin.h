#pragma once
// ZrBulletin: a short message that the service places in the user's
// datastore for the desktop application to show (for instance as a toast):
// titles and texts by locale, a link, and its own display counters on this
// workspace. The display control (time window, limits) is the base's.
//
// Record: the fields of ZrBulletinControl, then "public", "enabled" (bool,
// required), "priority" (unsigned 8-bit, required), "default_locale" (text,
// optional: a missing field or one that is not text loads as empty),
// "title_map" (locale to title, optional: a missing or unreadable field loads
// as an empty map, and a missing one is written only for a map that is not
// empty), "text_map" (locale to text, required and always written, even
// empty), "url" (text, required), and the local counters "times_ws"
// (unsigned 16-bit) and "last_time_ws" (signed 64-bit), optional with
// default 0 and written with the local field flag.
//
// Thread safety: none; an object belongs to one thread at a time.

#include <cstdint>
#include <map>
#include <string>

#include "bulletin/zrbulletincontrol.h"

class ZrLogger;

class ZrBulletin : public ZrBulletinControl {
 public:
  using LocaleMap = std::map<std::wstring, std::wstring>;

  static constexpr char kPublicField[] = "public";
  static constexpr char kEnabledField[] = "enabled";
  static constexpr char kPriorityField[] = "priority";
  static constexpr char kDefaultLocaleField[] = "default_locale";
  static constexpr char kTitleMapField[] = "title_map";
  static constexpr char kTextMapField[] = "text_map";
  static constexpr char kUrlField[] = "url";
  static constexpr char kTimesWsField[] = "times_ws";
  static constexpr char kLastTimeWsField[] = "last_time_ws";

  // Numbers 0, flags false, texts and maps empty.
  ZrBulletin();
  ZrBulletin(const ZrBulletin&) = default;
  ZrBulletin& operator=(const ZrBulletin&) = default;
  ~ZrBulletin() override;

  void exchange(ZrRecordExchange& ex) override;

  // Sets the title (text) of the locale, replacing an earlier one; logged at
  // debug level 2 on "datastore.datastore_object".
  void addTitle(const std::wstring& locale, const std::wstring& title);
  void addText(const std::wstring& locale, const std::wstring& text);

  bool isPublic() const { return m_public; }
  void setPublic(bool isPublic) { m_public = isPublic; }
  bool isEnabled() const { return m_enabled; }
  void setEnabled(bool enabled) { m_enabled = enabled; }
  uint8_t getPriority() const { return m_priority; }
  void setPriority(uint8_t priority) { m_priority = priority; }
  const std::wstring& getDefaultLocale() const { return m_defaultLocale; }
  void setDefaultLocale(const std::wstring& locale) { m_defaultLocale = locale; }
  const LocaleMap& getTitleMap() const { return m_titleMap; }
  const LocaleMap& getTextMap() const { return m_textMap; }
  const std::wstring& getUrl() const { return m_url; }
  void setUrl(const std::wstring& url) { m_url = url; }
  uint16_t getTimesWs() const { return m_timesWs; }
  void setTimesWs(uint16_t times) { m_timesWs = times; }
  int64_t getLastTimeWs() const { return m_lastTimeWs; }
  void setLastTimeWs(int64_t seconds) { m_lastTimeWs = seconds; }

 private:
  ZrLogger* m_log;
  bool m_public = false;
  bool m_enabled = false;
  uint8_t m_priority = 0;
  std::wstring m_defaultLocale;
  LocaleMap m_titleMap;
  LocaleMap m_textMap;
  std::wstring m_url;
  uint16_t m_timesWs = 0;
  int64_t m_lastTimeWs = 0;
};

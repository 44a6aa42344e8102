/*
 * Builds a monitoring event as an ordered list of key and value strings, which the constructor
 * opens with version, name and time. toString renders the list as one line of text, while exchange
 * passes the same fields to a ZrRecordExchange.
 */
#include "monitor/zraggregationevent.h"

#include "object/zrrecordaccess.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

constexpr wchar_t kVersion[] = L"1";
constexpr int64_t kEventMillisPerSecond = 1000;

}  // namespace

ZrAggregationEvent::ZrAggregationEvent(const std::wstring& name) {
  addField(L"vers", kVersion);
  addField(L"name", name);
  // Integer division drops the milliseconds: 1999 becomes 1.
  addIntField(L"timestamp", ZrClock::current().wallMillis() / kEventMillisPerSecond);
}

ZrAggregationEvent::~ZrAggregationEvent() = default;

void ZrAggregationEvent::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeObjectVectorField(ex, "event-elems", m_fields);
}

void ZrAggregationEvent::addField(const std::wstring& key, const std::wstring& value) {
  m_fields.emplace_back(key, value);
}

void ZrAggregationEvent::addIntField(const std::wstring& key, int64_t value) {
  m_fields.emplace_back(key, std::to_wstring(value));
}

// Fields appear in the order they were added, split by tabs, for example vers=1, name=x and
// timestamp=5, with one newline at the end.
std::wstring ZrAggregationEvent::toString() const {
  std::wstring text;
  for (size_t i = 0; i < m_fields.size(); ++i) {
    if (i > 0) text += L'\t';
    // A value a peer chose (an agent name) must not end the line or start
    // another field in what the monitoring server reads.
    zr::appendWithoutControls(m_fields[i].getKey(), text);
    text += L'=';
    zr::appendWithoutControls(m_fields[i].getValue(), text);
  }
  text += L'\n';
  return text;
}

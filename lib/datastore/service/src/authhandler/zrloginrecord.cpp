#include "authhandler/zrloginrecord.h"

#include <utility>

#include "dsobject/zrobjectmap.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"

namespace {

std::wstring loginRecordText(const std::wstring& text) { return text.substr(0, ZrLoginRecordInstance::kMaxTextLength); }

// A text that reads "(unknown)" when missing, and is not added as "(unknown)".
void exchangeAgentText(ZrRecordExchange& ex, const char* name, std::wstring& member) {
  ZrRecord& record = ex.record();
  if (ex.isLoading()) {
    if (ZrRecordAccess::getString(record, name, member) != ZrRecordAccess::kFound) {
      member = ZrLoginRecordInstance::kUnknown;
    }
    return;
  }
  if (member == ZrLoginRecordInstance::kUnknown && !record.lookupField(name).isValid()) return;
  ZrRecordAccess::setString(record, name, loginRecordText(member), ZrRecordAccess::kKeepFlags);
}

}  // namespace

// ---- ZrLoginRecordInstance ----

ZrLoginRecordInstance::ZrLoginRecordInstance(std::wstring agentName, std::wstring agentHostInfo)
    : m_agentName(std::move(agentName)), m_agentHostInfo(std::move(agentHostInfo)) {}

ZrLoginRecordInstance::~ZrLoginRecordInstance() = default;

void ZrLoginRecordInstance::exchange(ZrRecordExchange& ex) {
  ZrObject::exchange(ex);
  exchangeInt32Field(ex, "first", m_first);
  exchangeInt32Field(ex, "last", m_last);
  exchangeInt32Field(ex, "count", m_count);
  exchangeAgentText(ex, "agent_name", m_agentName);
  exchangeAgentText(ex, "agent_host_info", m_agentHostInfo);
}

void ZrLoginRecordInstance::addLogin(uint32_t now) {
  if (m_first == 0) m_first = now;
  ++m_count;
  m_last = now;
}

// ---- ZrLoginRecord ----

ZrLoginRecord::ZrLoginRecord() { setAccessFlags(kLoginRecordAccessFlags); }

ZrLoginRecord::~ZrLoginRecord() = default;

void ZrLoginRecord::exchange(ZrRecordExchange& ex) {
  ZrDatastoreObject::exchange(ex);
  if (ex.isLoading()) {
    const int status = zrLoadObjectMap(ex.record(), "instances", m_instances);
    if (status != ZrRecordAccess::kFound) {
      m_instances.clear();
      ZrRecordAccess::throwExchangeFailed("instances", status);
    }
    return;
  }
  // Written even while empty, so that the record loads again.
  if (!ex.record().lookupField("instances").isValid()) {
    ex.record().getField("instances").makeRecord(ZrRecord::kDefaultTocCapacity);
  }
  zrSaveObjectMap(ex.record(), "instances", m_instances);
}

std::wstring ZrLoginRecord::instanceKey(const std::wstring& agentName, const std::wstring& agentHostInfo) {
  return loginRecordText(agentName) + L"/" + loginRecordText(agentHostInfo);
}

void ZrLoginRecord::addLogin(const std::wstring& agentName, const std::wstring& agentHostInfo, uint32_t now) {
  const std::wstring key = instanceKey(agentName, agentHostInfo);
  auto it = m_instances.find(key);
  if (it == m_instances.end()) {
    it = m_instances.emplace(key, ZrLoginRecordInstance(loginRecordText(agentName), loginRecordText(agentHostInfo)))
             .first;
  }
  it->second.addLogin(now);
}

#pragma once
// ZrCapability: one capability a peer announces in the hello exchange. The
// client sends its agent (key "pellucrow.agent": name, version, host text);
// the server answers with the same record carrying its verdict on that agent
// in the update status. The key "pellucrow.protocol" names the protocol
// version instead.
//
// Record: "key", "name" (text), "version" (ZrVersion sub-record),
// "update_status" (unsigned 8-bit), all required; "host_info" (text,
// optional, default empty).
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"
#include "object/zrversion.h"

class ZrCapability : public ZrObject {
 public:
  // The server's verdict on the agent.
  enum UpdateStatus : uint8_t {
    MANDATORY = 0,
    OPTIONAL = 1,
    OK = 2,
  };

  static constexpr const wchar_t* kAgentKey = L"pellucrow.agent";
  static constexpr const wchar_t* kProtocolKey = L"pellucrow.protocol";

  ZrCapability() = default;
  ZrCapability(std::wstring key, std::wstring name, const ZrVersion& version);
  ZrCapability(const ZrCapability&) = default;
  ZrCapability& operator=(const ZrCapability&) = default;
  ~ZrCapability() override;

  void exchange(ZrRecordExchange& ex) override;

  const std::wstring& getKey() const { return m_key; }
  void setKey(const std::wstring& key) { m_key = key; }
  const std::wstring& getName() const { return m_name; }
  void setName(const std::wstring& name) { m_name = name; }
  const ZrVersion& getVersion() const { return m_version; }
  void setVersion(const ZrVersion& version) { m_version = version; }
  uint8_t getUpdateStatus() const { return m_updateStatus; }
  void setUpdateStatus(uint8_t status) { m_updateStatus = status; }
  const std::wstring& getHostInfo() const { return m_hostInfo; }
  void setHostInfo(const std::wstring& hostInfo) { m_hostInfo = hostInfo; }

 private:
  std::wstring m_key;
  std::wstring m_name;
  ZrVersion m_version;
  uint8_t m_updateStatus = MANDATORY;
  std::wstring m_hostInfo;
};

#pragma once
// The per-user record of logins that a proxy-type server keeps:
//
//   ZrLoginRecordInstance  one agent (client program) and host the user
//                          logged in from: the first and the latest login
//                          time (whole seconds of the wall clock, 0 before
//                          the first) and the number of logins.
//   ZrLoginRecord          the user's record, at the user's bucket followed
//                          by "logins": its instances by key (agent name,
//                          "/", agent host information).
//
// Record of an instance: "first", "last", "count" (unsigned 32-bit,
// required), "agent_name" and "agent_host_info" (text, "(unknown)" when
// missing; written with at most 128 characters, and "(unknown)" is not added
// to a record that lacks the field). Record of a login record: the fields of
// ZrDatastoreObject with access flags 12 instead of 15, then "instances", a
// nested record with one field per instance named by its key; a record
// without it, or with an instance that does not load, fails to load
// (ZrRecordException) and leaves no instances.
//
// Thread safety: none; a record belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "dsobject/zrdatastoreobject.h"
#include "object/zrobject.h"
#include "text/zrunicode.h"

class ZrLoginRecordInstance : public ZrObject {
 public:
  // The text kept when an agent field is missing.
  static constexpr wchar_t kUnknown[] = L"(unknown)";
  // The longest agent text written.
  static constexpr size_t kMaxTextLength = 128;

  ZrLoginRecordInstance() = default;
  ZrLoginRecordInstance(std::wstring agentName, std::wstring agentHostInfo);
  ZrLoginRecordInstance(const ZrLoginRecordInstance&) = default;
  ZrLoginRecordInstance& operator=(const ZrLoginRecordInstance&) = default;
  ~ZrLoginRecordInstance() override;

  void exchange(ZrRecordExchange& ex) override;

  // Counts one login at now (seconds): sets first when it is still 0, then
  // raises count and sets last.
  void addLogin(uint32_t now);

  uint32_t getFirst() const { return m_first; }
  uint32_t getLast() const { return m_last; }
  uint32_t getCount() const { return m_count; }
  const std::wstring& getAgentName() const { return m_agentName; }
  const std::wstring& getAgentHostInfo() const { return m_agentHostInfo; }

 private:
  uint32_t m_first = 0;
  uint32_t m_last = 0;
  uint32_t m_count = 0;
  std::wstring m_agentName = kUnknown;
  std::wstring m_agentHostInfo = kUnknown;
};

class ZrLoginRecord : public ZrDatastoreObject {
 public:
  static constexpr uint32_t kLoginRecordAccessFlags = kReadAccessFlag | kWriteAccessFlag;

  using Instances = std::map<std::wstring, ZrLoginRecordInstance, zr::Utf16Less>;

  ZrLoginRecord();
  ZrLoginRecord(const ZrLoginRecord&) = default;
  ZrLoginRecord& operator=(const ZrLoginRecord&) = default;
  ~ZrLoginRecord() override;

  void exchange(ZrRecordExchange& ex) override;

  // The key of an agent and host: both cut to 128 characters, joined by "/".
  static std::wstring instanceKey(const std::wstring& agentName, const std::wstring& agentHostInfo);
  // Counts one login from the agent and host at now (seconds), adding the
  // instance on its first login.
  void addLogin(const std::wstring& agentName, const std::wstring& agentHostInfo, uint32_t now);

  const Instances& getInstances() const { return m_instances; }

 private:
  Instances m_instances;
};

#pragma once
// ZrCreateChanState: the body of a "zr.createchannel" request and of its
// success response: the channel's id on the connection and the type name of
// the channel class the peer instantiates for it.
//
// Record: "channelID" (signed 32-bit) and "objectType" (text), both required.
//
// Thread safety: none; a plain value used by one thread at a time.

#include <cstdint>
#include <string>

#include "object/zrobject.h"

class ZrCreateChanState : public ZrObject {
 public:
  ZrCreateChanState() = default;
  ZrCreateChanState(int32_t channelId, std::wstring objectType);
  ZrCreateChanState(const ZrCreateChanState&) = default;
  ZrCreateChanState& operator=(const ZrCreateChanState&) = default;
  ~ZrCreateChanState() override;

  void exchange(ZrRecordExchange& ex) override;

  int32_t getChannelId() const { return m_channelId; }
  void setChannelId(int32_t channelId) { m_channelId = channelId; }
  const std::wstring& getObjectTypeName() const { return m_objectType; }
  void setObjectTypeName(const std::wstring& typeName) { m_objectType = typeName; }

 private:
  int32_t m_channelId = 0;
  std::wstring m_objectType;
};

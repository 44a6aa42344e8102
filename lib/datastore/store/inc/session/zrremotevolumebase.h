#pragma once
// ZrRemoteVolumeBase: the configured part of a volume whose buckets the
// service holds, reached over a number of relay channels: the part that the
// volume manager builds from a "remote_volume" element and drives (the
// channel count fixed at construction, the server address, the pod and the
// connection). The datastore operations are the ZrVolume interface,
// implemented by ZrRemoteVolume (remotevolume/zrremotevolume.h), which the
// volume manager makes through the factory it is given
// (ZrVolumeManager::setRemoteVolumeFactory).
//
// Thread safety: configured by the volume manager under its lock before the
// volume is mounted; connect is called once, from the thread that starts the
// volume manager. The datastore operations are the implementation's.

#include <cstdint>
#include <string>

#include "net/zrserveraddress.h"
#include "volume/zrvolume.h"

class ZrRemoteVolumeBase : public ZrVolume {
 public:
  explicit ZrRemoteVolumeBase(int32_t channelCount) : m_channelCount(channelCount) {}

  bool isLocal() const override { return false; }
  bool isPersistent() const override { return true; }
  uint32_t getVolumeId() const override { return m_volumeId; }

  // Opens the relay channels to the server address.
  virtual void connect(bool autoReconnect, bool shared) = 0;

  int32_t getChannelCount() const { return m_channelCount; }
  void setVolumeId(uint32_t id) { m_volumeId = id; }
  const ZrServerAddress& getServerAddress() const { return m_serverAddress; }
  void setServerAddress(const ZrServerAddress& address) { m_serverAddress = address; }
  const std::wstring& getPod() const { return m_pod; }
  void setPod(const std::wstring& pod) { m_pod = pod; }

 private:
  const int32_t m_channelCount;
  uint32_t m_volumeId = 0;
  ZrServerAddress m_serverAddress;
  std::wstring m_pod;
};

#include "servicechannels/zrservicechannels.h"

#include <memory>

#include "net/zrserveraddress.h"
#include "protocol/zrprotocolmanager.h"
#include "servicechannels/zrincrcounterchannel.h"
#include "servicechannels/zrincrcounterifequalchannel.h"
#include "servicechannels/zrnameresolverchannel.h"
#include "servicechannels/zrvolumebootstrapchannel.h"
#include "session/zrvolumemanager.h"

namespace zr_servicechannels {

void allowPeerChannels(ZrProtocolManager& protocol) {
  protocol.allowPeerChannelType(ZrNameResolverChannel::kTypeName);
  protocol.allowPeerChannelType(ZrIncrCounterChannel::kTypeName);
  protocol.allowPeerChannelType(ZrIncrCounterIfEqualChannel::kTypeName);
  protocol.allowPeerChannelType(ZrVolumeBootstrapChannel::kTypeName);
}

void installVolumeBootstrap(ZrVolumeManager& volumes) {
  volumes.setVolumeIdSourceFactory([&volumes]() -> std::unique_ptr<ZrVolumeIdSource> {
    // Without an address the channel answers 0 (logged), and the volume
    // fails to open.
    ZrServerAddress address;
    (void)volumes.getServerAddress(address);
    return std::make_unique<ZrVolumeBootstrapChannel>(nullptr, address);
  });
}

}  // namespace zr_servicechannels

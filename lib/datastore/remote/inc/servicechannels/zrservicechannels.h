#pragma once
// Putting the service channels to work in a process: the start-up table
// calls both when it registers the volume manager, before configuration.
//
//   - allowPeerChannels: the protocol manager creates a name resolver, a
//     counter increment channel, an incr-counter-if-equal channel or a
//     volume bootstrap channel when a peer that has logged in asks for one
//     by its type name (the types are in the datastore's table of record
//     types).
//   - installVolumeBootstrap: every client volume the volume manager
//     configures asks for a new id through a volume bootstrap channel to the
//     manager's server address (read when the volume asks).
//
// Thread safety: called once at start-up, from the thread that starts the
// core; the channels the factory makes belong to the volume that asked.

class ZrProtocolManager;
class ZrVolumeManager;

namespace zr_servicechannels {

void allowPeerChannels(ZrProtocolManager& protocol);
// The manager must outlive the volumes it configures (it does: it owns them).
void installVolumeBootstrap(ZrVolumeManager& volumes);

}  // namespace zr_servicechannels

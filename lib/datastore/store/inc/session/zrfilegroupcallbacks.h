#pragma once
// installFileGroupCallbacks: registers on a local volume the save callbacks
// of the ZrFileGroup type that a volume of one kind needs, in the order the
// volume must call them:
//   kServer: pruning with the server's check and "pruned_versions", which
//     deletes the pruned contents and keeps a prune history; the file filter
//     over "pruned_versions".
//   kConfiguredClient: pruning with the client's check and the local
//     "client_pruned_versions", neither deleting contents nor keeping a
//     history; the file filter over "client_pruned_versions".
//   kClientDatastore: as kConfiguredClient, with the localizing and the
//     verification callbacks after the pruning one.
//
// Thread safety: called by the code that creates or mounts the volume,
// before the volume serves saves (the volume's registries are not locked).

class ZrLocalVolume;

enum class ZrFileGroupCallbackSet {
  kServer,
  kConfiguredClient,
  kClientDatastore,
};

void installFileGroupCallbacks(ZrLocalVolume& volume, ZrFileGroupCallbackSet set);

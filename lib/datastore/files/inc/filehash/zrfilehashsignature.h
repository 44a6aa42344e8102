#pragma once
// zrReadFileHashSignature: the signature a storage-service create sends for a
// version's file hash: its digest bytes and its algorithm name ("sha1").
// Installed as ZrStorageServiceProvider's signature reader by the core's
// start-up.
//
// Thread safety: any thread; reads the hash only.

class ZrFileHash;
struct ZrStorageServiceSignature;

// False, leaving signature as it was, when the hash has no digest or no
// algorithm name.
bool zrReadFileHashSignature(const ZrFileHash& hash, ZrStorageServiceSignature& signature);

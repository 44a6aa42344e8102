#pragma once
// ZrRsyncFileProcessor: the base of the file processors that work with the
// rsync library (librsync). It holds nothing; it marks the family.
//
// loadRsyncSignature reads an rsync signature file into a signature set with
// its hash table built, ready for a delta job; the caller frees the set with
// rs_free_sumset. It throws ZrIoException "Failed to open URL: <url>" or
// "Error reading from URL: <url>" for the file, and ZrInvalidRsyncSignature
// when the library refuses the contents (damaged, cut short); nothing is
// left allocated when it throws.
//
// Thread safety: no state; any thread.

#include <cstdint>

struct rs_signature;
class ZrURL;

class ZrRsyncFileProcessor {
 public:
  // Bytes read from a signature file at a time.
  static constexpr int64_t kSignatureReadSize = 65536;
};

rs_signature* loadRsyncSignature(const ZrURL& url);

#pragma once
// ZrFileProcessor: a consumer of a byte stream handed over in pieces
// (processInput) and then ended (finish). ZrFullFileProcessor drives one
// over a whole file; ZrRsyncDeltaGenerator turns the stream into a delta.
//
// writeToHandle writes bytes to a URL handle without copying them: they are
// lent to a buffer as its one chunk.
//
// Thread safety: a processor is used by one thread at a time.

#include <cstdint>

class ZrURLHandle;

class ZrFileProcessor {
 public:
  ZrFileProcessor() = default;
  ZrFileProcessor(const ZrFileProcessor&) = delete;
  ZrFileProcessor& operator=(const ZrFileProcessor&) = delete;
  virtual ~ZrFileProcessor() = default;

  // Takes the next length bytes of the stream.
  virtual void processInput(const uint8_t* bytes, int64_t length) = 0;
  // The stream has ended.
  virtual void finish() = 0;
};

// True when the handle accepted all length bytes; a length of 0 or less is
// true at once. A handle that throws counts as refusing (its throw is
// logged where it is raised).
bool writeToHandle(const uint8_t* bytes, int64_t length, ZrURLHandle& handle);

#pragma once
// ZrRsyncDeltaGenerator: writes the rsync delta of a byte stream against a
// signature (loadRsyncSignature) to an output URL handle. Construction opens
// the handle for writing (ZrIoException "Failed to open handle for URL
// <url>") and starts the library's delta job; processInput streams the input
// through the job with one output buffer of kOutputSize bytes; finish
// flushes the job, closes the handle and frees the job.
//
// Failures throw ZrFileProcessingException: the library's text for its
// result, "Failed to write to handle for URL <url>" when the handle takes no
// more bytes, "ZrRsyncDeltaGenerator::processInput: Failed to consume all
// input". A generator that did not finish cleanly gives its output up: the
// handle is closed with abort (by finish on a failed job, otherwise by the
// destructor), so a failed delta is never completed as a file.
//
// The signature set and the handle belong to the caller and must outlive the
// generator.
//
// Thread safety: one thread at a time.

#include <cstddef>
#include <cstdint>

#include "filehash/zrfileprocessor.h"
#include "filehash/zrrsyncfileprocessor.h"

struct rs_job;
class ZrURLHandle;

class ZrRsyncDeltaGenerator : public ZrRsyncFileProcessor, public ZrFileProcessor {
 public:
  // Bytes of the output buffer handed to the job.
  static constexpr size_t kOutputSize = 65536;

  // The signature's hash table must be built.
  ZrRsyncDeltaGenerator(ZrURLHandle& output, rs_signature* signature);
  ~ZrRsyncDeltaGenerator() override;

  void processInput(const uint8_t* bytes, int64_t length) override;
  void finish() override;

 private:
  // Writes the produced part of the output buffer to the handle.
  void writeOutput(size_t produced);

  ZrURLHandle& m_output;
  rs_job* m_job = nullptr;
  bool m_finished = false;
  uint8_t m_outBuffer[kOutputSize];
};

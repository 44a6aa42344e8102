#pragma once
// ZrFullFileProcessor: feeds a whole input file to a file processor in
// pieces of kChunkSize bytes, then finishes the processor. A short read
// throws ZrIoException "processFull: read from input file returned <n> bytes,
// expected <chunk>"; every failure is logged and
// passed on keeping its name and message (ZrIoException for the input,
// ZrFileProcessingException for processing and finishing).
//
// A driver on the caller's stack; the processor and the handle belong to
// the caller. Thread safety: one thread.

#include <cstddef>
#include <cstdint>

class ZrFileProcessor;
class ZrURLHandle;

class ZrFullFileProcessor {
 public:
  // Bytes read and handed over at a time.
  static constexpr size_t kChunkSize = 65536;

  ZrFullFileProcessor(ZrFileProcessor& processor, ZrURLHandle& input, int64_t totalSize);
  ZrFullFileProcessor(const ZrFullFileProcessor&) = delete;
  ZrFullFileProcessor& operator=(const ZrFullFileProcessor&) = delete;

  void processFull();

 private:
  ZrFileProcessor& m_processor;
  ZrURLHandle& m_input;
  int64_t m_totalSize;
  uint8_t m_buffer[kChunkSize];
};

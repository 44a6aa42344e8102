/*
 * Holds the process-wide file reader in an atomic pointer; install's release pairs with
 * installed's acquire, publishing the reader's set-up.
 */
#include "protocol/zrstoredfilereader.h"

#include <atomic>

namespace {
std::atomic<ZrStoredFileReader*> g_reader{nullptr};
}  // namespace

ZrStoredFileReader::~ZrStoredFileReader() = default;

ZrStoredFileReader* ZrStoredFileReader::installed() { return g_reader.load(std::memory_order_acquire); }

ZrStoredFileReader* ZrStoredFileReader::install(ZrStoredFileReader* reader) {
  return g_reader.exchange(reader, std::memory_order_acq_rel);
}

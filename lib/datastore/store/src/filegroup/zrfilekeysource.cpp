/*
 * Keeps one process-wide source pointer, null until install stores one; release and acquire
 * ordering let a reader see what was written before the install.
 */
#include "filegroup/zrfilekeysource.h"

#include <atomic>

namespace {

std::atomic<ZrFileKeySource*> g_fileKeySource{nullptr};

}  // namespace

ZrFileKeySource::~ZrFileKeySource() = default;

void ZrFileKeySource::install(ZrFileKeySource* source) { g_fileKeySource.store(source, std::memory_order_release); }

ZrFileKeySource* ZrFileKeySource::installed() { return g_fileKeySource.load(std::memory_order_acquire); }

/*
 * Feeds an input of known size through a processor, chunk by chunk, and then finishes it. Each
 * chunk is read into the one member buffer and processed before the next read overwrites it, so a
 * processor must not keep the pointer. Failures are logged here and thrown on, and finish runs
 * only if every chunk went through.
 */
#include "filehash/zrfullfileprocessor.h"

#include <algorithm>

#include "buf/zrbuf.h"
#include "buf/zrdatablock.h"
#include "exception/zrexception.h"
#include "filehash/zrfileprocessingexception.h"
#include "filehash/zrfileprocessor.h"
#include "log/zrlog.h"
#include "url/zrurlhandle.h"

namespace {

ZrLogger* fullFileLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

}  // namespace

ZrFullFileProcessor::ZrFullFileProcessor(ZrFileProcessor& processor, ZrURLHandle& input, int64_t totalSize)
    : m_processor(processor), m_input(input), m_totalSize(totalSize) {}

void ZrFullFileProcessor::processFull() {
  int64_t done = 0;
  // The driver's buffer is lent to a ZrBuf as its one chunk, so the handle
  // reads straight into it.
  ZrBuf buffer(1, true);
  {
    ZrBufPosition make(buffer);
    // Asking for one writable byte makes the buffer create its first chunk, so head() has a block
    // to attach to.
    make.writableSpan(1);
  }
  ZrDataBlock& block = buffer.head()->block;
  block.attach(m_buffer, kChunkSize, 0, /*owns=*/false);
  while (done < m_totalSize) {
    // The last chunk may be smaller: a total of two and a half chunks is read as full, full, half.
    // A total of 0 skips the loop and goes straight to finish.
    const int64_t chunk = std::min<int64_t>(m_totalSize - done, static_cast<int64_t>(kChunkSize));
    int64_t count = 0;
    try {
      // Marks the block empty again, so that each read starts at the front of m_buffer instead of
      // after the previous chunk.
      block.setDataEnd(block.begin());
      {
        ZrBufPosition to(buffer);
        count = m_input.read(to, chunk);
      }
      // A short read is an error, even at the end of the file, because the total was fixed
      // beforehand. The throw lands in the catch below and is logged there like a failure of the
      // read itself.
      if (count != chunk) {
        ZR_THROW(fullFileLog(), ZrIoException(ZR_MSG(L"processFull: read from input file returned "
                                                     << count << L" bytes, expected " << chunk)));
      }
    } catch (const ZrIoException& e) {
      ZR_LOG_LOC(fullFileLog(), ZR_LOG_ERROR, L"read from input file failed with exception: " << e.text());
      throw;
    }
    done += count;
    try {
      m_processor.processInput(m_buffer, count);
    } catch (const ZrFileProcessingException& e) {
      ZR_LOG_LOC(fullFileLog(), ZR_LOG_ERROR, L"input processing failed with exception " << e.text());
      throw;
    }
  }
  try {
    m_processor.finish();
  } catch (const ZrFileProcessingException& e) {
    ZR_LOG_LOC(fullFileLog(), ZR_LOG_ERROR, L"finalization failed with exception " << e.text());
    throw;
  }
}

/*
 * Turns input that arrives in pieces into a librsync delta and writes it to a URL handle. The
 * constructor opens the output and starts the job, processInput feeds it, and finish drains it and
 * closes the output. Both go through pump, which reuses m_outBuffer for each round. If finish
 * never gets as far as closing, the destructor closes the output as aborted.
 */
#include "filehash/zrrsyncdeltagenerator.h"

#include <librsync.h>

#include "exception/zrexception.h"
#include "filehash/zrfileprocessingexception.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"

namespace {

// Runs the job over the input in io, writing each filled part of the output
// buffer, until the input is used up (or, at its end, the job is done) or
// the job fails.
template <typename Write>
rs_result pump(rs_job* job, rs_buffers_t& io, uint8_t* buffer, size_t size, Write write) {
  rs_result result;
  // RS_BLOCKED means the job wants more input or more output room. While input is left, or once
  // its end is announced, an emptied buffer lets it go on; otherwise only the caller's next piece
  // can.
  do {
    io.next_out = reinterpret_cast<char*>(buffer);
    io.avail_out = size;
    result = rs_job_iter(job, &io);
    // Must come before the next round, which overwrites the buffer from its start; the count may
    // be 0.
    write(size - io.avail_out);
  } while (result == RS_BLOCKED && (io.eof_in != 0 || io.avail_in > 0));
  return result;
}

ZrLogger* deltaLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

std::wstring rsyncText(rs_result result) { return zr::fromNarrow(rs_strerror(result)); }

}  // namespace

ZrRsyncDeltaGenerator::ZrRsyncDeltaGenerator(ZrURLHandle& output, rs_signature* signature) : m_output(output) {
  bool opened = false;
  try {
    opened = m_output.open(ZrURLMode::kWrite);
  } catch (const ZrException&) {
    opened = false;  // logged where it was thrown
  }
  if (!opened) {
    ZR_THROW(deltaLog(), ZrIoException(L"Failed to open handle for URL " + m_output.getURL().getLoggableURL()));
  }
  // The job keeps using the signature, which is not freed here: the caller must keep it alive as
  // long as this generator.
  m_job = rs_delta_begin(signature);
}

ZrRsyncDeltaGenerator::~ZrRsyncDeltaGenerator() {
  if (m_job != nullptr) rs_job_free(m_job);
  if (m_finished) return;
  // An unfinished delta is given up, never completed as a file.
  try {
    m_output.close(/*abort=*/true);
  } catch (...) {
    ZR_LOG_LOC(deltaLog(), ZR_LOG_ERROR, L"closing the delta output failed");
  }
}

void ZrRsyncDeltaGenerator::processInput(const uint8_t* bytes, int64_t length) {
  if (length <= 0) return;
  rs_buffers_t io{};
  io.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
  io.avail_in = static_cast<size_t>(length);
  // More may follow, so RS_BLOCKED with nothing left in avail_in is the normal outcome here.
  io.eof_in = 0;
  const rs_result result = pump(m_job, io, m_outBuffer, kOutputSize, [this](size_t n) { writeOutput(n); });
  if (result != RS_DONE && result != RS_BLOCKED) ZR_THROW(deltaLog(), ZrFileProcessingException(rsyncText(result)));
  if (io.avail_in > 0) {
    ZR_THROW(deltaLog(),
             ZrFileProcessingException(L"ZrRsyncDeltaGenerator::processInput: Failed to consume all input"));
  }
}

void ZrRsyncDeltaGenerator::finish() {
  rs_buffers_t io{};
  io.eof_in = 1;
  const rs_result result = pump(m_job, io, m_outBuffer, kOutputSize, [this](size_t n) { writeOutput(n); });
  // Set before the close, so that if the close throws, the destructor does not close the handle
  // again but still frees m_job.
  m_finished = true;
  m_output.close(/*abort=*/result != RS_DONE);
  rs_job_free(m_job);
  m_job = nullptr;
  if (result != RS_DONE) ZR_THROW(deltaLog(), ZrFileProcessingException(rsyncText(result)));
}

void ZrRsyncDeltaGenerator::writeOutput(size_t produced) {
  if (!writeToHandle(m_outBuffer, static_cast<int64_t>(produced), m_output)) {
    ZR_THROW(deltaLog(),
             ZrFileProcessingException(L"Failed to write to handle for URL " + m_output.getURL().getLoggableURL()));
  }
}

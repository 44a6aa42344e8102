#include "filehash/zrrsyncsegmenteddelta.h"

#include <librsync.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "filehash/zrfileprocessingexception.h"
#include "filehash/zrfileprocessor.h"
#include "filehash/zrfullfileprocessor.h"
#include "filehash/zrrsyncdeltagenerator.h"
#include "filehash/zrrsyncfileprocessor.h"
#include "log/zrlog.h"
#include "platform/zrmutex.h"
#include "platform/zrthread.h"
#include "text/zrunicode.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"

namespace {
namespace segmenteddelta {

// A signature opens with its magic number, then its block length, four
// bytes each, big-endian.
constexpr int64_t kSignatureHeadBytes = 8;
constexpr size_t kBlockLengthAt = 4;
// A delta opens with its four-byte magic number and ends with the end
// command, one zero byte.
constexpr uint8_t kDeltaMagic[] = {0x72, 0x73, 0x02, 0x36};
constexpr size_t kDeltaMagicBytes = sizeof(kDeltaMagic);
constexpr uint8_t kEndCommand = 0;
constexpr wchar_t kThreadName[] = L"ZrRsyncDelta";

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

struct SignatureFree {
  void operator()(rs_signature* signature) const { rs_free_sumset(signature); }
};
using Signature = std::unique_ptr<rs_signature, SignatureFree>;

// Thrown in a segment that stops because another one failed.
struct Cancelled {};

// The block length the signature file names; 0 when it cannot be read.
int64_t blockLengthOf(const ZrURL& signature) {
  ZrURLHandle handle(signature, 0, -1, /*noException=*/true);
  if (!handle.open(ZrURLMode::kRead)) return 0;
  ZrBuf buffer(static_cast<uint32_t>(kSignatureHeadBytes), true);
  int64_t count;
  {
    ZrBufPosition to(buffer);
    count = handle.read(to, kSignatureHeadBytes);
  }
  handle.close(false);
  if (count != kSignatureHeadBytes) return 0;
  const uint8_t* head = buffer.makeContiguous()->block.begin();
  int64_t length = 0;
  for (size_t i = kBlockLengthAt; i < kBlockLengthAt + 4; ++i) length = (length << 8) | head[i];
  return length;
}

// Whose turn it is to write to the output, and the first failure.
class Turns {
 public:
  // Waits until it is the segment's turn; throws Cancelled once any failed.
  void waitFor(size_t segment) {
    ZrMutexLock lock(m_mutex);
    while (!m_failed && m_turn != segment) m_changed.wait(lock.unique());
    if (m_failed) throw Cancelled();
  }
  // The segment is written: the next one's turn.
  void pass(size_t segment) {
    {
      ZrMutexLock lock(m_mutex);
      m_turn = segment + 1;
    }
    m_changed.notify_all();
  }
  // Records the first failure and wakes every waiting segment.
  void fail(std::exception_ptr failure) {
    {
      ZrMutexLock lock(m_mutex);
      if (!m_failure) m_failure = std::move(failure);
      m_failed = true;
    }
    m_stopping.store(true, std::memory_order_relaxed);
    m_changed.notify_all();
  }
  bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }
  std::exception_ptr failure() {
    ZrMutexLock lock(m_mutex);
    return m_failure;
  }

 private:
  ZrMutex m_mutex;
  std::condition_variable m_changed;
  size_t m_turn ZR_GUARDED_BY(m_mutex) = 0;
  bool m_failed ZR_GUARDED_BY(m_mutex) = false;
  std::exception_ptr m_failure ZR_GUARDED_BY(m_mutex);
  // m_failed, read without the lock between two pieces of input.
  std::atomic<bool> m_stopping{false};
};

// The delta job of one segment: strips the header (all but the first) and
// the end command (all but the last) from what the job makes and writes the
// rest to the output in its turn.
class SegmentJob : public ZrFileProcessor {
 public:
  SegmentJob(size_t index, bool last, rs_signature* signature, ZrURLHandle& output, Turns& turns, size_t heldBytes)
      : m_index(index),
        m_last(last),
        m_output(output),
        m_turns(turns),
        m_heldBytes(heldBytes),
        m_skip(index == 0 ? 0 : kDeltaMagicBytes),
        m_direct(index == 0),
        m_job(rs_delta_begin(signature)) {}
  ~SegmentJob() override { rs_job_free(m_job); }

  void processInput(const uint8_t* bytes, int64_t length) override {
    if (m_turns.stopping()) throw Cancelled();
    if (length <= 0) return;
    rs_buffers_t io{};
    io.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes));
    io.avail_in = static_cast<size_t>(length);
    const rs_result result = pump(io);
    if (result != RS_DONE && result != RS_BLOCKED) {
      ZR_THROW(log(), ZrFileProcessingException(zr::fromNarrow(rs_strerror(result))));
    }
    if (io.avail_in > 0) {
      ZR_THROW(log(), ZrFileProcessingException(L"ZrRsyncDeltaGenerator::processInput: Failed to consume all input"));
    }
  }

  void finish() override {
    rs_buffers_t io{};
    io.eof_in = 1;
    const rs_result result = pump(io);
    if (result != RS_DONE) ZR_THROW(log(), ZrFileProcessingException(zr::fromNarrow(rs_strerror(result))));
    if (!m_hasTail || m_skip > 0 || (!m_last && m_tail != kEndCommand)) {
      ZR_THROW(log(), ZrFileProcessingException(L"rsync delta: a segment's delta is not whole"));
    }
    if (m_last) deliver(&m_tail, 1);
    if (!m_direct) takeTurn();
    m_turns.pass(m_index);
  }

 private:
  rs_result pump(rs_buffers_t& io) {
    rs_result result;
    do {
      io.next_out = reinterpret_cast<char*>(m_outBuffer);
      io.avail_out = sizeof(m_outBuffer);
      result = rs_job_iter(m_job, &io);
      emit(m_outBuffer, sizeof(m_outBuffer) - io.avail_out);
    } while (result == RS_BLOCKED && (io.eof_in != 0 || io.avail_in > 0));
    return result;
  }

  // What the job made: the header is checked and dropped, the last byte
  // made so far held back (the end command, once the job is done).
  void emit(const uint8_t* bytes, size_t length) {
    while (m_skip > 0 && length > 0) {
      if (*bytes != kDeltaMagic[kDeltaMagicBytes - m_skip]) {
        ZR_THROW(log(), ZrFileProcessingException(L"rsync delta: a segment's delta has no header"));
      }
      ++bytes;
      --length;
      --m_skip;
    }
    if (length == 0) return;
    if (m_hasTail) deliver(&m_tail, 1);
    deliver(bytes, length - 1);
    m_tail = bytes[length - 1];
    m_hasTail = true;
  }

  void deliver(const uint8_t* bytes, size_t length) {
    if (length == 0) return;
    if (m_direct) {
      write(bytes, length);
      return;
    }
    m_held.insert(m_held.end(), bytes, bytes + length);
    if (m_held.size() >= m_heldBytes) takeTurn();
  }

  // Waits for the turn, writes what is held and writes directly from then on.
  void takeTurn() {
    m_turns.waitFor(m_index);
    m_direct = true;
    write(m_held.data(), m_held.size());
    m_held.clear();
    m_held.shrink_to_fit();
  }

  void write(const uint8_t* bytes, size_t length) {
    if (!writeToHandle(bytes, static_cast<int64_t>(length), m_output)) {
      ZR_THROW(log(),
               ZrFileProcessingException(L"Failed to write to handle for URL " + m_output.getURL().getLoggableURL()));
    }
  }

  const size_t m_index;
  const bool m_last;
  ZrURLHandle& m_output;
  Turns& m_turns;
  const size_t m_heldBytes;
  size_t m_skip;
  bool m_direct;
  rs_job_t* const m_job;
  uint8_t m_tail = 0;
  bool m_hasTail = false;
  std::vector<uint8_t> m_held;
  uint8_t m_outBuffer[ZrRsyncDeltaGenerator::kOutputSize];
};

// Makes the segment's delta; a failure is recorded in turns.
void runSegment(size_t index, const ZrRsyncSegments::Segment& segment, bool last, rs_signature* signature,
                const ZrURL& input, ZrURLHandle& output, Turns& turns, size_t heldBytes) {
  try {
    auto job = std::make_unique<SegmentJob>(index, last, signature, output, turns, heldBytes);
    ZrURLHandle handle(input, segment.offset, segment.length, /*noException=*/true);
    if (!handle.open(ZrURLMode::kRead)) {
      ZR_THROW(log(), ZrIoException(L"ZrFullFileProcessor: Failed to open input file"));
    }
    auto driver = std::make_unique<ZrFullFileProcessor>(*job, handle, segment.length);
    driver->processFull();
    handle.close(false);
  } catch (const Cancelled&) {
    // Another segment failed; its failure is the one reported.
  } catch (...) {
    turns.fail(std::current_exception());
  }
}

}  // namespace segmenteddelta
}  // namespace

void ZrRsyncSegmentedDelta::write(const ZrURL& signature, const ZrURL& input, int64_t size, ZrURLHandle& output,
                                  int64_t minimumSegmentBytes, size_t heldBytes) {
  const int64_t blockLength = size > 0 ? segmenteddelta::blockLengthOf(signature) : 0;
  const std::vector<ZrRsyncSegments::Segment> segments = ZrRsyncSegments::split(size, blockLength, minimumSegmentBytes);
  if (segments.size() <= 1) {
    // One job over the whole file.
    segmenteddelta::Signature set(loadRsyncSignature(signature));
    ZrRsyncDeltaGenerator generator(output, set.get());
    ZrURLHandle handle(input, 0, size, /*noException=*/true);
    if (!handle.open(ZrURLMode::kRead)) {
      ZR_THROW(segmenteddelta::log(), ZrIoException(L"ZrFullFileProcessor: Failed to open input file"));
    }
    auto driver = std::make_unique<ZrFullFileProcessor>(generator, handle, size);
    driver->processFull();
    handle.close(false);
    return;
  }
  // A signature set for each segment: the library counts its look-ups in it.
  std::vector<segmenteddelta::Signature> sets;
  for (size_t i = 0; i < segments.size(); ++i) sets.emplace_back(loadRsyncSignature(signature));
  bool opened = false;
  try {
    opened = output.open(ZrURLMode::kWrite);
  } catch (const ZrException&) {
    opened = false;  // logged where it was thrown
  }
  if (!opened) {
    ZR_THROW(segmenteddelta::log(),
             ZrIoException(L"Failed to open handle for URL " + output.getURL().getLoggableURL()));
  }
  segmenteddelta::Turns turns;
  auto run = [&](size_t i) {
    segmenteddelta::runSegment(i, segments[i], i + 1 == segments.size(), sets[i].get(), input, output, turns,
                               heldBytes);
  };
  ZrRsyncSegments::runEach(segments.size(), segmenteddelta::kThreadName, run);
  const std::exception_ptr failure = turns.failure();
  output.close(/*abort=*/failure != nullptr);
  if (failure) std::rethrow_exception(failure);
}

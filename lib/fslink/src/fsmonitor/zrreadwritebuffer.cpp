#include "fsmonitor/zrreadwritebuffer.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "log/zrsourcefile.h"
#include "task/zrclosuretask.h"

namespace {

ZrLogger* bufferLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher.buffer");
  return s_log;
}

// How far a commit of written bytes moves the write position: past the data
// to the next multiple of the alignment, and one step further when the data
// ends on one (an empty commit moves it by one step too).
uint32_t commitAdvance(uint32_t written) {
  return written + ZrReadWriteBuffer::kAlignment - written % ZrReadWriteBuffer::kAlignment;
}

std::wstring hexAddress(const void* p) {
  std::wostringstream os;
  os << std::hex << reinterpret_cast<uintptr_t>(p);
  return os.str();
}

char* allocateBlockWithNew(uint32_t size) { return new char[size]; }

}  // namespace

// Log lines made under the buffer's lock, written when it goes (after the
// lock is released, also when an allocation failure unwinds). Debug lines
// are made only when the logger writes them.
class ZrReadWriteBuffer::Lines {
 public:
  Lines() : m_debug(bufferLog()->isEnabled(ZR_LOG_DEBUG3)) {}
  ~Lines() {
    for (const auto& [level, text] : m_lines) ZR_LOG(bufferLog(), level, text);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  bool debug() const { return m_debug; }
  void add(int level, std::wstring text) { m_lines.emplace_back(level, std::move(text)); }

 private:
  const bool m_debug;
  std::vector<std::pair<int, std::wstring>> m_lines;
};

// A debug3 line into lines, built only when it is written.
#define ZR_RWBUFFER_DEBUG(lines, expr)            \
  do {                                            \
    if ((lines).debug()) {                        \
      std::wostringstream zr_text_;               \
      zr_text_ << expr;                           \
      (lines).add(ZR_LOG_DEBUG3, zr_text_.str()); \
    }                                             \
  } while (0)
// An error line with the source position in front.
#define ZR_RWBUFFER_ERROR(lines, expr)                              \
  do {                                                              \
    std::wostringstream zr_text_;                                   \
    zr_text_ << ZR_SOURCE_FILE << L":" << __LINE__ << L" " << expr; \
    (lines).add(ZR_LOG_ERROR, zr_text_.str());                      \
  } while (0)

ZrReadWriteBuffer::ZrReadWriteBuffer(Reader* reader) : ZrReadWriteBuffer(reader, Options()) {}

ZrReadWriteBuffer::ZrReadWriteBuffer(Reader* reader, const Options& options)
    : m_reader(reader), m_options(options), m_group(nullptr, true) {
  Lines lines;
  ZrMutexLock lock(m_lock);
  m_blocks.push_back(allocateBlock(lines));
  m_current = m_blocks.begin();
}

ZrReadWriteBuffer::~ZrReadWriteBuffer() { stop(); }

ZrReadWriteBuffer::Block ZrReadWriteBuffer::allocateBlock(Lines& lines) {
  const Allocate allocate = m_options.allocate != nullptr ? m_options.allocate : &allocateBlockWithNew;
  uint32_t size = m_options.blockSize;
  while (true) {
    if (size < m_options.minWrite) {
      ZR_RWBUFFER_ERROR(lines, L"failed to malloc even the minimum buffer: rethrow");
      throw std::bad_alloc();
    }
    try {
      Block block;
      block.data.reset(allocate(size));
      block.size = size;
      ++m_blockCount;
      if (m_blockCount > m_maxBlockCount) m_maxBlockCount = m_blockCount;
      ZR_RWBUFFER_DEBUG(lines, L"allocated new block " << m_blockCount << L" at " << hexAddress(block.data.get())
                                                       << L" of size " << size);
      return block;
    } catch (const std::bad_alloc&) {
      ZR_RWBUFFER_ERROR(lines, L"bad_alloc in new char [" << size << L"]");
      size /= 2;
    }
  }
}

void ZrReadWriteBuffer::postReadLocked(Lines& lines) {
  m_reading = true;
  ZR_RWBUFFER_DEBUG(lines, L"scheduling read task");
  ZrClosureTask::post(&m_group, [this] { readTask(); });
}

ZrReadWriteBuffer::Area ZrReadWriteBuffer::getWriteBuffer(uint32_t written) {
  Lines lines;
  Area area;
  ZrMutexLock lock(m_lock);
  if (m_blocks.empty()) return area;  // stopped
  if (written > 0) {
    m_segments.push_back({m_current->data.get() + m_offset, written});
    // Posted before a block is allocated: a failed allocation leaves no
    // segment waiting for the next commit.
    if (!m_reading) postReadLocked(lines);
  }
  // Never past the block's end, however many empty commits a full buffer
  // sees.
  m_offset = std::min(m_offset + commitAdvance(written), m_current->size);
  if (m_current->size < m_offset + m_options.minWrite) {
    auto next = std::next(m_current);
    if (next == m_blocks.end()) {
      if (m_blockCount >= m_options.maxBlocks) {
        ZR_RWBUFFER_DEBUG(lines, L"buffer full");
        return area;
      }
      m_blocks.push_back(allocateBlock(lines));
      next = std::prev(m_blocks.end());
      ZR_RWBUFFER_DEBUG(lines, L"allocated a block of " << next->size);
    }
    m_current = next;
    m_offset = 0;
  }
  area = {m_current->data.get() + m_offset, m_current->size - m_offset};
  ZR_RWBUFFER_DEBUG(lines, L"sending write buffer " << hexAddress(area.data) << L" of size " << area.size
                                                    << L" at offset " << m_offset);
  return area;
}

void ZrReadWriteBuffer::lost(uint32_t bytes) {
  bool first = false;
  {
    Lines lines;
    ZrMutexLock lock(m_lock);
    m_lostBytes += bytes;
    if (!m_markQueued) {
      first = true;
      m_markQueued = true;
      ++m_overflows;
      m_segments.push_back({nullptr, 0});
      if (!m_reading) postReadLocked(lines);
    }
  }
  if (first) {
    ZR_LOG_LOC(bufferLog(), ZR_LOG_WARNING,
               L"buffer full: dropped " << bytes << L" bytes of changes; a rescan follows");
  }
}

void ZrReadWriteBuffer::readTask() {
  while (true) {
    bool have = false;
    Segment segment{nullptr, 0};
    {
      Lines lines;
      ZrMutexLock lock(m_lock);
      if (!m_segments.empty()) {
        have = true;
        segment = m_segments.front();
        m_segments.pop_front();
        if (segment.data == nullptr) {
          m_markQueued = false;
        } else {
          // Every segment of the head block has been read once one lies
          // beyond it: reuse it when the writer is on the last block, else
          // free it.
          while (!m_blocks.front().contains(segment.data)) {
            const Block& head = m_blocks.front();
            if (std::next(m_current) == m_blocks.end()) {
              ZR_RWBUFFER_DEBUG(lines, L"moved buffer " << hexAddress(head.data.get()) << L" of size " << head.size
                                                        << L" to tail of queue");
              m_blocks.splice(m_blocks.end(), m_blocks, m_blocks.begin());
            } else {
              ZR_RWBUFFER_DEBUG(lines, L"deleted buffer " << hexAddress(head.data.get()) << L" of size " << head.size
                                                          << L" at head of queue");
              m_blocks.pop_front();
              --m_blockCount;
            }
          }
          ZR_RWBUFFER_DEBUG(lines, L"sending read buffer " << hexAddress(segment.data) << L" of size " << segment.size);
        }
      }
    }
    if (have) {
      if (segment.data == nullptr) {
        m_reader->overflow();
      } else {
        m_reader->read(segment.data, segment.size);
      }
      continue;
    }
    m_reader->endOfBatch();
    {
      ZrMutexLock lock(m_lock);
      // A segment committed while endOfBatch ran is read now: its writer saw
      // the read task still running and posted none.
      if (!m_segments.empty()) continue;
      m_reading = false;
    }
    ZR_LOG(bufferLog(), ZR_LOG_DEBUG3, L"done reading");
    return;
  }
}

void ZrReadWriteBuffer::start() {
  {
    Lines lines;
    ZrMutexLock lock(m_lock);
    if (m_blocks.empty()) {
      m_blocks.push_back(allocateBlock(lines));
      m_current = m_blocks.begin();
      m_offset = 0;
    }
  }
  m_group.start();
}

void ZrReadWriteBuffer::stop() {
  ZR_LOG(bufferLog(), ZR_LOG_DEBUG3, L"stop");
  m_group.stop();
  std::list<Block> freed;
  ZrMutexLock lock(m_lock);
  freed.swap(m_blocks);
  m_segments.clear();
  m_current = m_blocks.end();
  m_offset = 0;
  m_blockCount = 0;
  m_reading = false;
  m_markQueued = false;
}

void ZrReadWriteBuffer::dump(ZrAuditDump& dump) {
  // Copied under the lock, written outside it.
  struct BlockText {
    uint32_t size;
    std::wstring data;
  };
  std::vector<BlockText> blocks;
  uint32_t blockCount = 0;
  uint32_t maxBlockCount = 0;
  bool reading = false;
  uint64_t overflows = 0;
  uint64_t lostBytes = 0;
  {
    ZrMutexLock lock(m_lock);
    for (const auto& block : m_blocks) blocks.push_back({block.size, hexAddress(block.data.get())});
    blockCount = m_blockCount;
    maxBlockCount = m_maxBlockCount;
    reading = m_reading;
    overflows = m_overflows;
    lostBytes = m_lostBytes;
  }
  dump.startElement(L"rwbuffer");
  dump.writeAttribute(L"block_size", m_options.blockSize);
  dump.writeAttribute(L"block_count", blockCount);
  dump.writeAttribute(L"max_block_count", maxBlockCount);
  dump.writeAttribute(L"min_write", m_options.minWrite);
  dump.writeAttribute(L"reading", reading);
  dump.writeAttribute(L"overflows", overflows);
  dump.writeAttribute(L"lost_bytes", lostBytes);
  for (const auto& block : blocks) {
    dump.startElement(L"block");
    dump.writeAttribute(L"size", block.size);
    dump.writeAttribute(L"data", block.data);
    dump.endElement();
  }
  dump.endElement();
}

uint32_t ZrReadWriteBuffer::blockCount() {
  ZrMutexLock lock(m_lock);
  return m_blockCount;
}

uint64_t ZrReadWriteBuffer::overflowCount() {
  ZrMutexLock lock(m_lock);
  return m_overflows;
}

#undef ZR_RWBUFFER_DEBUG
#undef ZR_RWBUFFER_ERROR

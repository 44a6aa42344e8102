#include "fsmonitor/zrreadwritebuffer.h"

#include <iterator>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "task/zrclosuretask.h"

namespace {

ZrLogger* bufferLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher.buffer");
  return s_log;
}

uint32_t alignedEnd(uint32_t written) {
  return (written + ZrReadWriteBuffer::kAlignment - 1) / ZrReadWriteBuffer::kAlignment * ZrReadWriteBuffer::kAlignment;
}

std::wstring hexAddress(const void* p) {
  std::wostringstream os;
  os << std::hex << reinterpret_cast<uintptr_t>(p);
  return os.str();
}

}  // namespace

ZrReadWriteBuffer::ZrReadWriteBuffer(Reader* reader) : ZrReadWriteBuffer(reader, Options()) {}

ZrReadWriteBuffer::ZrReadWriteBuffer(Reader* reader, const Options& options)
    : m_reader(reader), m_options(options), m_group(nullptr, true) {
  ZrMutexLock lock(m_lock);
  m_blocks.push_back(allocateBlock());
  m_current = m_blocks.begin();
}

ZrReadWriteBuffer::~ZrReadWriteBuffer() { stop(); }

ZrReadWriteBuffer::Block ZrReadWriteBuffer::allocateBlock() {
  uint32_t size = m_options.blockSize;
  while (true) {
    if (size < m_options.minWrite) throw std::bad_alloc();
    try {
      Block block;
      block.data.reset(new char[size]);
      block.size = size;
      ++m_blockCount;
      if (m_blockCount > m_maxBlockCount) m_maxBlockCount = m_blockCount;
      return block;
    } catch (const std::bad_alloc&) {
      size /= 2;
    }
  }
}

void ZrReadWriteBuffer::postReadLocked() {
  m_reading = true;
  ZrClosureTask::post(&m_group, [this] { readTask(); });
}

ZrReadWriteBuffer::Area ZrReadWriteBuffer::getWriteBuffer(uint32_t written) {
  Area area;
  bool full = false;
  {
    ZrMutexLock lock(m_lock);
    if (m_blocks.empty()) return area;  // stopped
    if (written > 0) {
      m_segments.push_back({m_current->data.get() + m_offset, written});
      m_offset += alignedEnd(written);
      if (!m_reading) postReadLocked();
    }
    if (m_current->size < m_offset + m_options.minWrite) {
      auto next = std::next(m_current);
      if (next == m_blocks.end()) {
        if (m_blockCount >= m_options.maxBlocks) {
          full = true;
        } else {
          m_blocks.push_back(allocateBlock());
          next = std::prev(m_blocks.end());
        }
      }
      if (!full) {
        m_current = next;
        m_offset = 0;
      }
    }
    if (!full) area = {m_current->data.get() + m_offset, m_current->size - m_offset};
  }
  if (full) {
    ZR_LOG(bufferLog(), ZR_LOG_DEBUG3, L"buffer full");
  } else {
    ZR_LOG(bufferLog(), ZR_LOG_DEBUG3, L"sending write buffer " << hexAddress(area.data) << L" of size " << area.size);
  }
  return area;
}

void ZrReadWriteBuffer::lost(uint32_t bytes) {
  bool first = false;
  {
    ZrMutexLock lock(m_lock);
    m_lostBytes += bytes;
    if (!m_markQueued) {
      first = true;
      m_markQueued = true;
      ++m_overflows;
      m_segments.push_back({nullptr, 0});
      if (!m_reading) postReadLocked();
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
            if (std::next(m_current) == m_blocks.end()) {
              m_blocks.splice(m_blocks.end(), m_blocks, m_blocks.begin());
            } else {
              m_blocks.pop_front();
              --m_blockCount;
            }
          }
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
    ZrMutexLock lock(m_lock);
    // A segment committed while endOfBatch ran is read now: its writer saw
    // the read task still running and posted none.
    if (m_segments.empty()) {
      m_reading = false;
      return;
    }
  }
}

void ZrReadWriteBuffer::start() {
  {
    ZrMutexLock lock(m_lock);
    if (m_blocks.empty()) {
      m_blocks.push_back(allocateBlock());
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

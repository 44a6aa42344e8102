#pragma once
// ZrReadWriteBuffer: hands what a directory monitor thread reads from the
// kernel to a reader on the default pool, without copying. The monitor
// thread is the only writer: it asks for a write area (getWriteBuffer),
// reads the kernel's records straight into it, and commits the bytes with
// its next call. Committed areas (segments) wait in a queue; one read task
// at a time drains the queue in order and gives each segment to the
// Reader, outside the lock, then calls endOfBatch.
//
// Memory comes in large blocks, allocated on demand (1 MiB, else 512 KiB,
// else 256 KiB), reused in a ring once read and freed when more than one is
// spare. Each commit moves the write position past the data, rounded up to
// the next multiple of 4 and 4 bytes further when it is one already (an
// empty commit moves it by 4), so three full reads of 256 KiB fill a block. The number of blocks is
// bounded: when the writer needs a block beyond the bound, getWriteBuffer
// returns an empty area and the writer drops what it reads meanwhile and
// says so (lost). The reader then gets overflow() in order, after every
// segment committed before the loss, and turns it into a rescan request.
//
// The readers are serial: the read task and whatever else the reader posts
// on taskGroup() (a serial group on the default pool) never run side by
// side. A segment committed while the read task finishes is read by that
// task before it ends, never left waiting for the next commit.
//
// Logger "fs.watcher.buffer".
//
// Thread safety: getWriteBuffer and lost on the writer's thread only; stop,
// start and dump on any thread; the reader is called on the task group.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>

#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"
#include "task/zrtaskgroup.h"

class ZrAuditDump;

class ZrReadWriteBuffer {
 public:
  class Reader {
   public:
    virtual ~Reader() = default;
    // One committed segment, in commit order.
    virtual void read(const char* data, uint32_t size) = 0;
    // The queue is drained.
    virtual void endOfBatch() = 0;
    // The writer dropped data here because the buffer was full.
    virtual void overflow() = 0;
  };

  static constexpr uint32_t kBlockSize = 1 << 20;
  static constexpr uint32_t kMinWrite = 1 << 18;
  static constexpr uint32_t kAlignment = 4;
  static constexpr uint32_t kMaxBlocks = 64;

  // How a block's bytes are had: new char[] when null (tests make it
  // fail). The memory is released with delete[].
  using Allocate = char* (*)(uint32_t size);

  struct Options {
    uint32_t blockSize = kBlockSize;  // size tried first for a new block
    uint32_t minWrite = kMinWrite;    // least size of a write area and of a block
    uint32_t maxBlocks = kMaxBlocks;  // bound on the blocks held (at least 2)
    Allocate allocate = nullptr;
  };

  struct Area {
    char* data = nullptr;
    uint32_t size = 0;
  };

  // Allocates the first block; the reader is not owned.
  explicit ZrReadWriteBuffer(Reader* reader);
  ZrReadWriteBuffer(Reader* reader, const Options& options);
  // Stops.
  ~ZrReadWriteBuffer();
  ZrReadWriteBuffer(const ZrReadWriteBuffer&) = delete;
  ZrReadWriteBuffer& operator=(const ZrReadWriteBuffer&) = delete;

  // Commits the written bytes of the area handed out last (0 for none) and
  // returns the next area, of at least minWrite bytes; empty when the bound
  // is reached. Throws std::bad_alloc when no block of minWrite bytes can
  // be allocated; the bytes are committed, and their read posted, before.
  Area getWriteBuffer(uint32_t written) ZR_EXCLUDES(m_lock);
  // The writer dropped bytes it could not place; an overflow follows in the
  // queue.
  void lost(uint32_t bytes) ZR_EXCLUDES(m_lock);

  // Starts the task group and gives the buffer a first block when it has
  // none (after stop).
  void start() ZR_EXCLUDES(m_lock);
  // Stops the task group (cancels queued tasks, waits for a running one)
  // and frees every block and queued segment.
  void stop() ZR_EXCLUDES(m_lock);

  // Serial, on the default pool: the read task runs here.
  ZrTaskGroup& taskGroup() { return m_group; }

  // Element "rwbuffer" with its sizes, counts and a "block" per block.
  void dump(ZrAuditDump& dump) ZR_EXCLUDES(m_lock);

  uint32_t blockCount() ZR_EXCLUDES(m_lock);
  uint64_t overflowCount() ZR_EXCLUDES(m_lock);

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    uint32_t size = 0;
    bool contains(const char* p) const { return p >= data.get() && p < data.get() + size; }
  };
  struct Segment {
    const char* data;  // null for an overflow mark
    uint32_t size;
  };

  class Lines;

  Block allocateBlock(Lines& lines) ZR_REQUIRES(m_lock);
  void postReadLocked(Lines& lines) ZR_REQUIRES(m_lock);
  void readTask() ZR_EXCLUDES(m_lock);

  Reader* const m_reader;
  const Options m_options;
  ZrTaskGroup m_group;

  ZrMutex m_lock;
  bool m_reading ZR_GUARDED_BY(m_lock) = false;
  std::list<Block> m_blocks ZR_GUARDED_BY(m_lock);
  std::deque<Segment> m_segments ZR_GUARDED_BY(m_lock);
  std::list<Block>::iterator m_current ZR_GUARDED_BY(m_lock);
  uint32_t m_offset ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_blockCount ZR_GUARDED_BY(m_lock) = 0;
  uint32_t m_maxBlockCount ZR_GUARDED_BY(m_lock) = 0;
  // An overflow mark waits in the queue.
  bool m_markQueued ZR_GUARDED_BY(m_lock) = false;
  uint64_t m_overflows ZR_GUARDED_BY(m_lock) = 0;
  uint64_t m_lostBytes ZR_GUARDED_BY(m_lock) = 0;
};

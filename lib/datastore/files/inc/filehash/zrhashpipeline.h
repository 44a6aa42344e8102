#pragma once
// ZrHashPipeline: runs a running hash over a stream of bytes on a thread of
// its own, so that the thread receiving the bytes goes on storing them while
// the ones before are hashed. The stream comes in two ways, which may be
// mixed: bytes fed are copied into a ring of kBufferCount buffers of
// kBufferSize bytes, a full buffer going to the hashing thread; a block the
// caller owns is queued as it is (submit), without a copy, and stays the
// caller's to read (to write it elsewhere, say) but not to change until
// waitHashed says the hashing thread is done with it. The hashing thread
// hands each queued piece to the update function in the order the bytes
// came; at most kBufferCount pieces wait at a time, the feeder waiting for
// a free place beyond that. drain hashes what is left and waits for the
// end: the update function has then seen every byte fed or submitted, in
// order, and the hash it built may be read.
//
// An exception from the update function (a digest that failed) stops the
// hashing: what comes afterwards is dropped (a submitted block is then
// never read again) and drain returns false, so the caller reports the
// same failure as for a hash that does not match.
//
// Thread safety: one feeder thread calls feed, submit, waitHashed and
// drain; the update function runs on the pipeline's thread only, never
// under the pipeline's lock, and not at all once drain has returned.
// Destroying the pipeline stops its thread after the piece in hand without
// hashing the rest; submitted blocks may go once it is destroyed.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/zrmutex.h"

class ZrLogger;

class ZrHashPipeline {
 public:
  // Buffers in the ring and the bytes of each.
  static constexpr size_t kBufferCount = 4;
  static constexpr size_t kBufferSize = size_t{1} << 20;

  // The step of the running hash; may throw to fail the hash.
  using Update = std::function<void(const uint8_t* bytes, size_t length)>;

  // The name of the pipeline's thread unless told otherwise.
  static constexpr wchar_t kThreadName[] = L"ZrHashPipeline";

  // Starts the hashing thread (named threadName).
  explicit ZrHashPipeline(Update update, const wchar_t* threadName = kThreadName);
  // A started pipeline, or null (a warning logged to log) when no thread
  // can be had: the caller then hashes inline.
  static std::unique_ptr<ZrHashPipeline> startOrNull(Update update, ZrLogger* log,
                                                     const wchar_t* threadName = kThreadName);
  ~ZrHashPipeline();
  ZrHashPipeline(const ZrHashPipeline&) = delete;
  ZrHashPipeline& operator=(const ZrHashPipeline&) = delete;

  // Copies the bytes into the ring; waits while no buffer is free.
  void feed(const uint8_t* bytes, size_t length);
  // Queues the caller's block of length bytes (after the bytes fed before
  // it); waits while no place is free. Returns the block's ticket for
  // waitHashed. Nothing is queued for an empty block.
  uint64_t submit(const uint8_t* bytes, size_t length);
  // Waits until the hashing thread is done with the block of the ticket
  // (hashed, or dropped after a failure): the caller may then change it.
  void waitHashed(uint64_t ticket);
  // Hashes the bytes of a part-filled buffer too and waits until every byte
  // fed has been hashed. False when the update function failed. Bytes fed
  // after drain start filling the ring again.
  bool drain();
  // Whether the update function has failed (what comes now is dropped).
  bool failed();
  // What the failed update function threw (empty while none failed). Read
  // after drain.
  const std::wstring& failure() const { return m_failureText; }

 private:
  void run();
  // Queues the buffer being filled for the hashing thread.
  void handOff();
  // Queues the piece at the feeder's place; returns its ticket.
  uint64_t queue(const uint8_t* bytes, size_t length);
  // Waits until the buffer to fill next is free; false once hashing failed.
  bool waitForFreeBuffer();

  Update m_update;
  const wchar_t* const m_threadName;
  // The ring's buffers, each made when bytes are first fed into it.
  std::array<std::unique_ptr<uint8_t[]>, kBufferCount> m_buffers;
  // The bytes of each queued piece (a ring buffer or a submitted block);
  // written by the feeder before it queues the piece.
  std::array<const uint8_t*, kBufferCount> m_pieces{};
  std::array<size_t, kBufferCount> m_lengths{};
  // Pieces queued so far (the feeder's own): the next piece's ticket.
  uint64_t m_tickets = 0;
  // The feeder's buffer and the bytes in it (the feeder's own).
  size_t m_fill = 0;
  size_t m_filled = 0;
  // The feeder has seen the failure and drops what it is fed.
  bool m_dropping = false;
  // The failure's text, written by the hashing thread before it sets m_failed.
  std::wstring m_failureText;

  ZrMutex m_mutex;
  // Signalled when a buffer is queued or the pipeline stops.
  std::condition_variable m_queuedChanged;
  // Signalled when a buffer has been hashed.
  std::condition_variable m_hashedChanged;
  // The buffer the hashing thread takes next and how many are queued from
  // it on (the buffer being hashed counts until it is done).
  size_t m_next ZR_GUARDED_BY(m_mutex) = 0;
  size_t m_queued ZR_GUARDED_BY(m_mutex) = 0;
  // Pieces the hashing thread is done with.
  uint64_t m_done ZR_GUARDED_BY(m_mutex) = 0;
  bool m_failed ZR_GUARDED_BY(m_mutex) = false;
  bool m_stopping ZR_GUARDED_BY(m_mutex) = false;
  // Started last, once the members it reads are there.
  std::thread m_thread;
};

#pragma once
// ZrHashPipeline: runs a running hash over a stream of bytes on a thread of
// its own, so that the thread receiving the bytes goes on storing them while
// the ones before are hashed. The bytes fed are copied into a ring of
// kBufferCount buffers of kBufferSize bytes; a full buffer goes to the
// hashing thread, which hands each buffer to the update function in the
// order the bytes came; the feeder waits only when every buffer is still
// waiting to be hashed. drain hashes what is left and waits for the end:
// the update function has then seen every byte fed, in order, in pieces of
// at most kBufferSize bytes, and the hash it built may be read.
//
// An exception from the update function (a digest that failed) stops the
// hashing: what is fed afterwards is dropped and drain returns false, so
// the caller reports the same failure as for a hash that does not match.
//
// Thread safety: one feeder thread calls feed and drain; the update
// function runs on the pipeline's thread only, never under the pipeline's
// lock, and not at all once drain has returned. Destroying the pipeline
// stops its thread after the buffer in hand without hashing the rest.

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

  // Starts the hashing thread.
  explicit ZrHashPipeline(Update update);
  // A started pipeline, or null (a warning logged to log) when no thread
  // can be had: the caller then hashes inline.
  static std::unique_ptr<ZrHashPipeline> startOrNull(Update update, ZrLogger* log);
  ~ZrHashPipeline();
  ZrHashPipeline(const ZrHashPipeline&) = delete;
  ZrHashPipeline& operator=(const ZrHashPipeline&) = delete;

  // Copies the bytes into the ring; waits while no buffer is free.
  void feed(const uint8_t* bytes, size_t length);
  // Hashes the bytes of a part-filled buffer too and waits until every byte
  // fed has been hashed. False when the update function failed. Bytes fed
  // after drain start filling the ring again.
  bool drain();
  // What the failed update function threw (empty while none failed). Read
  // after drain.
  const std::wstring& failure() const { return m_failureText; }

 private:
  void run();
  // Queues the buffer being filled for the hashing thread.
  void handOff();
  // Waits until the buffer to fill next is free; false once hashing failed.
  bool waitForFreeBuffer();

  Update m_update;
  std::array<std::unique_ptr<uint8_t[]>, kBufferCount> m_buffers;
  // Bytes of each queued buffer; written by the feeder before it queues it.
  std::array<size_t, kBufferCount> m_lengths{};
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
  bool m_failed ZR_GUARDED_BY(m_mutex) = false;
  bool m_stopping ZR_GUARDED_BY(m_mutex) = false;
  // Started last, once the members it reads are there.
  std::thread m_thread;
};

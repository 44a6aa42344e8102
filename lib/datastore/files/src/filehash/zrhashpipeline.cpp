#include "filehash/zrhashpipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "exception/zrexception.h"
#include "log/zrlog.h"
#include "platform/zrthread.h"
#include "text/zrunicode.h"

namespace {

// The hashing thread's name for debuggers and tools.
// The failure's text when the update function threw something unknown.
constexpr wchar_t kUnknownFailure[] = L"unknown failure of the hash";

}  // namespace

ZrHashPipeline::ZrHashPipeline(Update update, const wchar_t* threadName)
    : m_update(std::move(update)), m_threadName(threadName) {
  m_thread = std::thread([this] { run(); });
}

std::unique_ptr<ZrHashPipeline> ZrHashPipeline::startOrNull(Update update, ZrLogger* log, const wchar_t* threadName) {
  try {
    return std::make_unique<ZrHashPipeline>(std::move(update), threadName);
  } catch (const std::system_error& e) {
    ZR_LOG(log, ZR_LOG_WARNING, L"No hashing thread, hashing inline: " << zr::utf8ToWideLenient(e.what()));
    return nullptr;
  }
}

ZrHashPipeline::~ZrHashPipeline() {
  {
    ZrMutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_queuedChanged.notify_one();
  m_thread.join();
}

void ZrHashPipeline::feed(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    if (m_filled == 0 && !waitForFreeBuffer()) return;
    if (m_dropping) return;
    // A stream of submitted blocks never needs the ring's own buffers.
    if (!m_buffers[m_fill]) m_buffers[m_fill] = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
    const size_t take = std::min(length, kBufferSize - m_filled);
    std::memcpy(m_buffers[m_fill].get() + m_filled, bytes, take);
    m_filled += take;
    bytes += take;
    length -= take;
    if (m_filled == kBufferSize) handOff();
  }
}

uint64_t ZrHashPipeline::submit(const uint8_t* bytes, size_t length) {
  // The bytes fed before the block go first.
  if (m_filled > 0) handOff();
  if (length == 0 || !waitForFreeBuffer()) return m_tickets;
  return queue(bytes, length);
}

void ZrHashPipeline::waitHashed(uint64_t ticket) {
  ZrMutexLock lock(m_mutex);
  // Pieces are done in ticket order; a failed pipeline counts them off unread.
  while (m_done <= ticket && m_queued > 0) m_hashedChanged.wait(lock.unique());
}

bool ZrHashPipeline::failed() {
  ZrMutexLock lock(m_mutex);
  return m_failed;
}

bool ZrHashPipeline::drain() {
  if (m_filled > 0) handOff();
  ZrMutexLock lock(m_mutex);
  while (m_queued > 0) m_hashedChanged.wait(lock.unique());
  return !m_failed;
}

void ZrHashPipeline::handOff() { queue(m_buffers[m_fill].get(), std::exchange(m_filled, 0)); }

uint64_t ZrHashPipeline::queue(const uint8_t* bytes, size_t length) {
  m_pieces[m_fill] = bytes;
  m_lengths[m_fill] = length;
  {
    ZrMutexLock lock(m_mutex);
    ++m_queued;
  }
  m_queuedChanged.notify_one();
  m_fill = (m_fill + 1) % kBufferCount;
  return m_tickets++;
}

bool ZrHashPipeline::waitForFreeBuffer() {
  if (m_dropping) return false;
  ZrMutexLock lock(m_mutex);
  // The buffer to fill is the one after the queued ones: free unless all are.
  while (!m_failed && m_queued == kBufferCount) m_hashedChanged.wait(lock.unique());
  m_dropping = m_failed;
  return !m_dropping;
}

void ZrHashPipeline::run() {
  zr::setCurrentThreadName(m_threadName);
  for (;;) {
    size_t index = 0;
    bool failed = false;
    {
      ZrMutexLock lock(m_mutex);
      while (!m_stopping && m_queued == 0) m_queuedChanged.wait(lock.unique());
      if (m_stopping) return;
      index = m_next;
      failed = m_failed;
    }
    // The piece is this thread's to read until it is counted off below.
    if (!failed) {
      std::wstring text;
      try {
        m_update(m_pieces[index], m_lengths[index]);
      } catch (const ZrException& e) {
        text = e.text();
        failed = true;
      } catch (const std::exception& e) {
        text = zr::utf8ToWideLenient(e.what());
        failed = true;
      } catch (...) {
        text = kUnknownFailure;
        failed = true;
      }
      if (failed) m_failureText = std::move(text);
    }
    {
      ZrMutexLock lock(m_mutex);
      m_failed = m_failed || failed;
      m_next = (m_next + 1) % kBufferCount;
      --m_queued;
      ++m_done;
    }
    m_hashedChanged.notify_one();
  }
}

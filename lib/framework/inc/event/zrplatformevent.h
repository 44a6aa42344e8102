#pragma once
// ZrPlatformEvent: a state change that a component of the core announces to
// every interested listener (a transfer's progress, a sync pass, a login, a
// lost connection ...). Each kind of event is a subclass that carries its own
// data; listeners pick events by their class, never by their name.
//
// Events are reference-counted and always live on the heap. The poster
// creates one with new (count 0) and hands it to
// ZrPlatformEventManager::postEvent, keeping no pointer to it; every listener
// that takes it holds one reference until its handler is done, and the last
// release deletes it.
//
// Thread-safety: addRef and release may be called from any thread; the
// event's own data is written by the poster before posting and only read
// afterwards.

#include <atomic>
#include <cstdint>
#include <string>

class ZrPlatformEvent {
 public:
  // An event without a name.
  ZrPlatformEvent();
  explicit ZrPlatformEvent(std::wstring name);
  virtual ~ZrPlatformEvent();

  ZrPlatformEvent(const ZrPlatformEvent&) = delete;
  ZrPlatformEvent& operator=(const ZrPlatformEvent&) = delete;

  // Takes one more reference ("increment refs to N: address" at level 8
  // through "framework.event").
  void addRef();
  // Gives one reference back ("decrement refs to N: address" at level 8);
  // the release that brings the count to 0 deletes the event.
  void release();

  const std::wstring& getName() const { return m_name; }
  uint16_t refCount() const { return m_refs.load(std::memory_order_acquire); }

 private:
  std::atomic<uint16_t> m_refs{0};
  const std::wstring m_name;
};

#pragma once
// ZrClassInstanceCounterT: live-instance counting for classes whose leaks
// are worth reporting. A counted class T holds a ZrClassInstanceCounterT<T>
// member: constructing a T (also by copy) counts one more live instance,
// destroying it one fewer.
// Each counted class has one process-wide state: a lock, an initialised flag,
// the live count, a class-name text ("NA" until a report sets it), a set of
// instance addresses and a second table. The counters themselves never add to
// the set or the table; they only remove their own address from the set when
// they go away. The report that fills and reads them lives elsewhere.
//
// Thread safety: every read and change of a class's state takes that class's
// lock, so instances may be created and destroyed on any thread. The state is
// created on first use and never destroyed, so objects with static storage
// may still count themselves while the process exits.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/zrmutex.h"

class ZrClassInstanceCounterBase {
 public:
  using InstanceSet = std::set<const void*>;
  using SecondTable = std::map<std::wstring, int64_t>;

  // The class-name text when the state is initialised, else "ERROR".
  virtual std::wstring className() const = 0;
  // The number of live instances.
  virtual int64_t liveCount() const = 0;
  // sizeof the counted class.
  virtual size_t objectSize() const = 0;
  virtual bool isInitialised() const = 0;
  // Copies the instance set into out (out is replaced).
  virtual void copyInstances(InstanceSet& out) const = 0;
  virtual ~ZrClassInstanceCounterBase() = default;
  // Copies the second table into out (out is replaced).
  virtual void copySecondTable(SecondTable& out) const = 0;

 protected:
  // One counted class's process-wide state.
  struct State {
    mutable ZrMutex lock;
    bool initialised ZR_GUARDED_BY(lock) = false;
    int64_t count ZR_GUARDED_BY(lock) = 0;
    std::wstring className ZR_GUARDED_BY(lock) = L"NA";
    InstanceSet instances ZR_GUARDED_BY(lock);
    SecondTable secondTable ZR_GUARDED_BY(lock);
  };

  ZrClassInstanceCounterBase() = default;
  ZrClassInstanceCounterBase(const ZrClassInstanceCounterBase&) = default;
  ZrClassInstanceCounterBase& operator=(const ZrClassInstanceCounterBase&) = default;
};

template <class T>
class ZrClassInstanceCounterT : public ZrClassInstanceCounterBase {
 public:
  ZrClassInstanceCounterT() { increment(); }
  // A copy is one more live instance; assignment changes no count.
  ZrClassInstanceCounterT(const ZrClassInstanceCounterT&) : ZrClassInstanceCounterBase() { increment(); }
  ZrClassInstanceCounterT& operator=(const ZrClassInstanceCounterT&) { return *this; }
  ~ZrClassInstanceCounterT() override {
    State& s = state();
    ZrMutexLock guard(s.lock);
    s.instances.erase(this);
    --s.count;
  }

  std::wstring className() const override {
    State& s = state();
    ZrMutexLock guard(s.lock);
    return s.initialised ? s.className : std::wstring(L"ERROR");
  }
  int64_t liveCount() const override { return count(); }
  size_t objectSize() const override { return sizeof(T); }
  bool isInitialised() const override {
    State& s = state();
    ZrMutexLock guard(s.lock);
    return s.initialised;
  }
  void copyInstances(InstanceSet& out) const override {
    State& s = state();
    ZrMutexLock guard(s.lock);
    out = s.instances;
  }
  void copySecondTable(SecondTable& out) const override {
    State& s = state();
    ZrMutexLock guard(s.lock);
    out = s.secondTable;
  }

  // The live count of T, without needing an instance.
  static int64_t count() {
    State& s = state();
    ZrMutexLock guard(s.lock);
    return s.count;
  }

 private:
  static State& state() {
    static State* const s = new State();  // never freed: counted statics may outlive any exit order
    return *s;
  }
  static void increment() {
    State& s = state();
    ZrMutexLock guard(s.lock);
    s.initialised = true;
    ++s.count;
  }
};

#pragma once
// ZrRecentCache: the last few values computed from a key, looked up by that
// key; a new entry replaces the oldest. For per-thread caches of conversions
// that a run of work repeats with the same few inputs (type paths, say).
//
// Thread safety: none; keep one per thread (thread_local).

#include <cstddef>

template <class Key, class Value, size_t N = 8>
class ZrRecentCache {
 public:
  // The value stored for a key equal to key, or null.
  template <class K>
  const Value* find(const K& key) const {
    for (const Entry& e : m_entries) {
      if (e.used && e.key == key) return &e.value;
    }
    return nullptr;
  }

  template <class K>
  void add(const K& key, const Value& value) {
    Entry& e = m_entries[m_next];
    m_next = (m_next + 1) % N;
    e.key.assign(key);
    e.value = value;
    e.used = true;
  }

 private:
  struct Entry {
    bool used = false;
    Key key;
    Value value;
  };
  Entry m_entries[N];
  size_t m_next = 0;
};

#pragma once
// zrIsSoleOwner: whether a shared pointer is the only owner of its object,
// so that the caller may change the object in place (copy-on-write).
//
// shared_ptr::use_count reads the count without ordering: a former owner on
// another thread may have read the object just before it let go, and a
// write after a bare count check is not ordered after that read (a data
// race on machines that reorder, and one ThreadSanitizer reports). Taking
// and dropping one more reference is an acquire-release step on the count,
// which every former owner's release (when it let go) happens before; so
// once this answers true, their accesses are ordered before the caller's.
//
// Thread safety: call on the thread that holds p; no other thread may copy
// p meanwhile (a sole owner has no one else to copy it from).

#include <memory>

template <class T>
bool zrIsSoleOwner(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  const std::shared_ptr<T> step(p);
  return true;
}

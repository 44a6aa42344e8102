#pragma once
// ZrFileRef: a reference that a caller holds on one version of a file kept
// by the file cache: the file group (owned) and the version's key. Each
// reference handed out stands for one reference count in the version's
// cache (none for a version outside any cache). Releasing gives that count
// back once; a reference still held when it is destroyed is released first.
//
// Thread safety: one owner at a time.

#include <iosfwd>
#include <memory>
#include <string>

class ZrFileCacheManager;
class ZrFileGroup;

class ZrFileRef {
 public:
  // Takes the group over; the reference is held. The count goes back to
  // manager (null: the process's manager).
  ZrFileRef(std::unique_ptr<ZrFileGroup> group, std::wstring key, ZrFileCacheManager* manager = nullptr);
  ~ZrFileRef();
  ZrFileRef(const ZrFileRef&) = delete;
  ZrFileRef& operator=(const ZrFileRef&) = delete;

  // Gives the cache reference back: when the group has the version and a
  // cache holds it, the cache manager drops one count. Only the first call
  // does anything.
  void release();
  // The count was given back by the cache itself (a release that takes the
  // file out of the cache in the same step): the reference is no longer
  // held, and nothing more is given back.
  void givenBack() { m_held = false; }

  bool isHeld() const { return m_held; }
  ZrFileGroup* getGroup() const { return m_group.get(); }
  const std::wstring& getKey() const { return m_key; }

 private:
  std::unique_ptr<ZrFileGroup> m_group;
  std::wstring m_key;
  ZrFileCacheManager* m_manager;
  bool m_held = true;
};

// "Key: ", the key, then "Valid: " and "Yes" or "No" by whether the
// reference is still held.
std::wostream& operator<<(std::wostream& os, const ZrFileRef& ref);

#pragma once
// ZrFileStat: the status of one local file or folder, filled either by
// ZrFileStat::stat (kind 1, following symbolic links) or by a directory
// reader for one entry (kind 2, the entry itself, links not followed).
//
// Identity is (device, index) = (st_dev, st_ino). An index freed by a
// removal is soon given to a new item, which the birth time tells apart.
// Times are whole seconds since 1970 UTC; the creation time is the birth
// time where the file system keeps one, else 0. The modification and
// creation times are kept to the nanosecond as well: two writes, or two
// items given one inode number, within one second are told apart (not
// within one tick of the clock they are taken from, a few milliseconds).
// The change time (of the data or the status: a write, a rename, a mode)
// is kept in nanoseconds only, to tell whether an item was touched since.
// Attributes use the Windows bit values the rest of the system tests: 0x1
// read-only (no owner write bit), 0x2 hidden (the name starts with "."),
// 0x10 directory; no other bit is ever set.
//
// A plain value, copied freely; not shared between threads while written.

#include <cstdint>
#include <iosfwd>
#include <string>

struct statx;

class ZrFileStat {
 public:
  static constexpr int kEmpty = 0;
  static constexpr int kFromHandle = 1;
  static constexpr int kFromDirectoryEntry = 2;

  static constexpr uint32_t kAttributeReadOnly = 0x1;
  static constexpr uint32_t kAttributeHidden = 0x2;
  static constexpr uint32_t kAttributeDirectory = 0x10;

  // Fills out (kind 1) with the status of path. Returns 0 or an error code:
  // 2 when the path does not exist, 3 when a parent is not a folder, 5 when
  // access is denied, 6 when the device is gone; logged at level 8 only.
  static int stat(ZrFileStat& out, const std::wstring& path);

  // Fills the status from a statx result; name decides the hidden bit.
  void fill(int kind, const struct statx& sx, const std::wstring& name);
  // Back to kind 0.
  void clear() { *this = ZrFileStat(); }

  int getKind() const { return m_kind; }
  void setKind(int kind) { m_kind = kind; }

  // The times, 0 for kind 0.
  int64_t getCreationTime() const { return m_kind == kEmpty ? 0 : m_creationTime; }
  int64_t getModificationTime() const { return m_kind == kEmpty ? 0 : m_modificationTime; }
  int64_t getAccessTime() const { return m_kind == kEmpty ? 0 : m_accessTime; }
  // The modification time in nanoseconds since 1970, 0 for kind 0.
  int64_t getModificationTimeNanos() const { return m_kind == kEmpty ? 0 : m_modificationNanos; }
  // The birth time in nanoseconds since 1970; 0 for kind 0 and where the
  // file system keeps none.
  int64_t getCreationTimeNanos() const { return m_kind == kEmpty ? 0 : m_creationNanos; }
  // The status change time in nanoseconds since 1970, 0 for kind 0.
  int64_t getChangeTimeNanos() const { return m_kind == kEmpty ? 0 : m_changeNanos; }
  // Size in bytes, -1 for kind 0.
  int64_t getFileSize() const { return m_kind == kEmpty ? -1 : m_size; }
  // The inode number, -1 for kind 0.
  int64_t getFileIndex() const { return m_kind == kEmpty ? -1 : m_index; }
  // The file system's device number (the volume), 0 for kind 0.
  uint64_t getDevice() const { return m_kind == kEmpty ? 0 : m_device; }
  uint32_t getLinkCount() const { return m_kind == kEmpty ? 0 : m_links; }
  uint32_t getAttributes() const { return m_kind == kEmpty ? 0 : m_attributes; }
  bool isDirectory() const { return (getAttributes() & kAttributeDirectory) != 0; }
  // True for a regular file (for kind 1 the file a symbolic link leads to;
  // for kind 2 the entry itself): not a folder, link, device, pipe or socket.
  bool isRegularFile() const { return m_kind != kEmpty && m_regular; }
  // True for a symbolic link seen by a directory reader (kind 2).
  bool isSymbolicLink() const { return m_kind != kEmpty && m_symlink; }

  // Setters for the directory reader's fallback when an entry cannot be
  // queried, and for tests.
  void setAttributes(uint32_t attributes) { m_attributes = attributes; }
  void setFileIndex(int64_t index) { m_index = index; }

 private:
  int m_kind = kEmpty;
  uint32_t m_attributes = 0;
  uint32_t m_links = 0;
  bool m_symlink = false;
  bool m_regular = false;
  int64_t m_creationTime = 0;
  int64_t m_creationNanos = 0;
  int64_t m_modificationTime = 0;
  int64_t m_modificationNanos = 0;
  int64_t m_changeNanos = 0;
  int64_t m_accessTime = 0;
  int64_t m_size = 0;
  int64_t m_index = 0;
  uint64_t m_device = 0;
};

// "size: <size>; attr: <attribute names>".
std::wostream& operator<<(std::wostream& os, const ZrFileStat& st);

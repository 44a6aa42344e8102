#pragma once
// ZrFsMountTable: the mounts of this process's mount namespace as the
// kernel lists them in /proc/self/mountinfo, one ZrFsMountEntry a line.
// Fields with blanks, tabs, line feeds or backslashes come escaped in the
// text ("\040") and are stored unescaped; the optional fields between the
// options and the "-" separator (shared:N, master:N ...) are kept as they
// stand. A volume is what is mounted at a mount point: when several mounts
// share one point the last one listed covers the others, and only it is
// visible there.
//
// A plain value: parse builds it, nothing changes it afterwards; any thread
// may read its own copy.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ZrFsMountEntry {
  int32_t mountId = 0;
  int32_t parentId = 0;
  // The st_dev of every file on the mount.
  uint32_t major = 0;
  uint32_t minor = 0;
  // The folder of the file system that is mounted here: "/" for a whole
  // file system, a folder below it for a bind mount or a btrfs subvolume.
  std::wstring root;
  std::wstring mountPoint;
  // Per-mount options ("rw,nosuid,relatime").
  std::wstring mountOptions;
  std::vector<std::wstring> optionalFields;
  std::wstring fsType;
  // The device or text the file system was mounted from ("/dev/sdb1",
  // "server:/export", "tmpfs").
  std::wstring source;
  // Options of the file system itself ("rw,subvolid=256,subvol=/@home").
  std::wstring superOptions;

  // Whether "ro" is among the per-mount or the file system's options.
  bool isReadOnly() const;
  // The value of a "name=value" file-system option; empty when absent.
  std::wstring superOption(std::wstring_view name) const;
};

class ZrFsMountTable {
 public:
  ZrFsMountTable() = default;

  // Parses mountinfo text. A line that does not hold the fields of a mount
  // is counted in refusedLines and left out; an empty line is skipped.
  static ZrFsMountTable parse(std::string_view text);
  // A field with its octal escapes ("\040") decoded, as a path.
  static std::wstring unescape(std::string_view field);
  // Whether path is mountPoint or lies below it, by whole components.
  static bool isWithin(const std::wstring& path, const std::wstring& mountPoint);

  const std::vector<ZrFsMountEntry>& entries() const { return m_entries; }
  size_t refusedLines() const { return m_refusedLines; }

  // The visible mount at exactly this mount point; null when none.
  const ZrFsMountEntry* find(const std::wstring& mountPoint) const;
  // The visible mount that holds path: the one with the longest mount point
  // that path lies within; null when none does (a relative path).
  const ZrFsMountEntry* mountOf(const std::wstring& path) const;
  // The visible mounts, in the order the kernel lists them.
  std::vector<const ZrFsMountEntry*> visible() const;

  void add(ZrFsMountEntry entry) { m_entries.push_back(std::move(entry)); }

 private:
  std::vector<ZrFsMountEntry> m_entries;
  size_t m_refusedLines = 0;
};

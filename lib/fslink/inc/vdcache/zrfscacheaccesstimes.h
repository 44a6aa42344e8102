#pragma once
// ZrFsCacheAccessTimes: when each file of the virtual drive's cache was last
// used, as the client itself saw it (opened or closed through the virtual
// drive, or first seen in the cache), by the file's DsId, in seconds since
// 1970. File-system access times are not used: most mounts keep them lazily
// (relatime) or not at all (noatime).
//
// Kept in a file of its own (one "seconds<TAB>dsid" line per file) so that
// the order of use survives a restart: save writes a new file beside it
// (owner-only), syncs it and renames it over the old one, so a crash leaves
// the old or the new one whole. A file that does not read loads as empty.
//
// Thread safety: none; the cache cleaner guards its one instance.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dsid/zrdsid.h"

class ZrFsCacheAccessTimes {
 public:
  // file: where the times are kept; empty keeps them in memory only.
  explicit ZrFsCacheAccessTimes(std::wstring file);

  // Reads the file (what it holds replaces the times); false when there is
  // none or it does not read.
  bool load();
  // Writes the times; 0 or the code of the failure (nothing to do without a
  // file).
  int save() const;

  void record(const ZrDsId& dsId, int64_t seconds) { m_times[dsId] = seconds; }
  std::optional<int64_t> find(const ZrDsId& dsId) const;
  void forget(const ZrDsId& dsId) { m_times.erase(dsId); }
  size_t size() const { return m_times.size(); }
  const std::wstring& file() const { return m_file; }

 private:
  // Writes text to the file through a synced file beside it (the platform
  // part); 0 or a code.
  static int writeDurably(const std::string& file, const std::string& text);

  std::wstring m_file;
  std::map<ZrDsId, int64_t> m_times;
};

#pragma once
// ZrFsVolumeTagManager: reads and writes the volume tag, a small file in a
// volume's root folder that holds the id the client made up for a volume
// that has no file-system UUID of its own (removable FAT and exFAT sticks,
// memory and overlay file systems). The file holds the id as UTF-8 and
// nothing else; 1 to kMaxTagBytes bytes are an id, an empty file or a longer
// one is not.
//
// Writing replaces the tag whole: the id goes to a temporary file beside
// the tag, which is synced, renamed over the tag, the folder synced, and the
// tag read back and compared. A short or failed write leaves the old tag (or
// none), never part of an id.
//
// Thread safety: no state; any thread. Logs through "fs.volume_tag_manager".

#include <cstddef>
#include <string>

class ZrFsVolumeTagManager {
 public:
  static constexpr wchar_t kTagFileName[] = L"NimbularkVolumeTagFile.txt";
  // Bytes read from a tag; a tag that fills them is too long.
  static constexpr size_t kReadLimitBytes = 299;
  static constexpr size_t kMaxTagBytes = kReadLimitBytes - 1;

  // The process's instance, created on first use, never destroyed.
  static ZrFsVolumeTagManager* instance();

  // The tag file's path in the volume whose root is drivePath (with or
  // without a trailing '/').
  static std::wstring tagPath(const std::wstring& drivePath);

  // True with the id when the volume holds a valid tag.
  bool readTag(const std::wstring& drivePath, std::wstring& volumeId) const;
  // True when the tag was written, synced and read back as volumeId. An
  // empty id or one longer than kMaxTagBytes is refused.
  bool writeTag(const std::wstring& drivePath, const std::wstring& volumeId) const;
};

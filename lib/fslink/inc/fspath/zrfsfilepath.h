#pragma once
// ZrFsFilePath: the sync engine's path of a local item: the alias of the
// volume it lies on (-1 for an empty or unknown path) and its path relative
// to that volume's root, components joined by '/'. On Linux a backslash is an
// ordinary name character, so "A\B" is one name and never the same item as
// "A/B".
//
// The munged relative path is the form paths are compared and keyed by. It
// follows the volume's case policy (ZrFsCasePolicy): on a case-sensitive
// volume (every Linux file system but FAT and exFAT) it is the relative path
// as given, so "a.txt" and "A.TXT" stay two items; on a case-insensitive
// volume it is upper-cased by the file-name rules of ZrFileNameHandler
// (simple case mapping, length kept). A full path given to setPath teaches
// the volume's policy from its mount first. The munged key puts the alias in
// front as the first component: "3/Docs/a.txt" on a case-sensitive volume,
// "3/DOCS/A.TXT" on a FAT one. It is the key of the engine's
// database and tells two paths apart: paths are equal when their aliases and
// munged relative paths are; they order by alias, then munged relative path
// in UTF-16 code-unit order (the database's key order).
//
// A path made from a munged text of a case-insensitive volume does not know
// the case on disk (hasCanonicalPath is false; getRelativePath then gives the
// munged text); getCanonicalPath finds it by reading the folders.
//
// A path also carries a validity flag (false when a full path given to it
// lies under no known root path) and the named-directory flag of the
// engine's temporary directories.
//
// Full paths: the disk manager (the process's, or the one given) knows each
// volume's root path. The canonical full path is the root path joined with
// the relative path; the munged full path is the root path joined with the
// munged relative path; the virtual path is the volume id, ":/" and the
// munged relative path, the same wherever the volume is mounted. Each
// conversion takes the disk manager's maps' lock inside its call, so none may
// run under a lock the disk manager's listeners take.
//
// A plain value type: copies are independent; one object is not changed by
// two threads at once. Any thread may use its own copies.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/zrpath.h"

class ZrFsDiskManager;

class ZrFsFilePath {
 public:
  static constexpr int32_t kNoAlias = -1;
  static constexpr wchar_t kSeparator = L'/';
  // Between the volume id and the munged path of a virtual path.
  static constexpr wchar_t kVirtualSeparator[] = L":/";
  // The configuration element whose presence turns virtual-path mode on.
  static constexpr wchar_t kUseVirtualPathElement[] = L"use_virtual_path";

  // The empty path: alias -1, no relative path, valid.
  ZrFsFilePath() = default;
  // The path relative to the volume of the alias. Empty and "." components
  // are dropped, ".." taken back and leading separators ignored; a path that
  // climbs above the volume root gives an empty path that is not valid.
  ZrFsFilePath(int32_t alias, const std::wstring& relativePath);
  // The path a munged key names (the form getMungedKey gives); the relative
  // path is then the munged one. A non-empty key whose first component is
  // not a volume alias gives an empty path that is not valid.
  explicit ZrFsFilePath(const ZrPath& key);

  // The full path's volume and relative path (setPath); an empty text gives
  // the empty path.
  ZrFsFilePath(const std::wstring& fullPath, ZrFsDiskManager* disks);
  // The path of name below parent (append).
  ZrFsFilePath(const ZrFsFilePath& parent, const std::wstring& name);

  int32_t getAlias() const { return m_alias; }
  // The relative path as it was given (the munged one when the case on disk
  // is not known).
  const std::wstring& getRelativePath() const { return m_relative; }
  // The relative path by the volume's case policy.
  const std::wstring& getMungedRelativePath() const { return m_munged; }
  // Whether the relative path is in the case found on disk.
  bool hasCanonicalPath() const { return m_canonicalKnown; }
  // Alias and upper-cased relative path as one path (separator '/'); empty
  // for the empty path.
  ZrPath getMungedKey() const;
  std::wstring getMungedText() const { return getMungedKey().getPath(); }
  // Alias, '/' and the relative path as given; empty for the empty path.
  std::wstring getDisplayText() const;

  bool isEmpty() const { return m_alias == kNoAlias; }
  bool isValid() const { return m_valid; }
  void setValid(bool valid) { m_valid = valid; }
  bool isNamedDirectory() const { return m_namedDirectory; }
  void setNamedDirectory(bool named) { m_namedDirectory = named; }
  // Makes the path empty (and valid, not a named directory).
  void clear() { *this = ZrFsFilePath(); }

  // The folder holding this path; the empty path for a volume root or the
  // empty path.
  ZrFsFilePath getParent() const;
  // The last component of the relative path; empty for a volume root.
  std::wstring getFileName() const;
  // Adds a relative path (one name or several components) below this one,
  // normalised as by the constructor.
  ZrFsFilePath& append(const std::wstring& relative);

  // Whether other lies on the same volume at or below this path, comparing
  // whole components of the munged relative paths ("A/B" is a prefix of
  // "a/b/c", not of "A/BC"). The empty path is a prefix of nothing.
  bool isPathPrefixOf(const ZrFsFilePath& other) const;
  // Replaces the leading oldPrefix of this path by newPrefix, keeping the
  // rest as given. When oldPrefix is no prefix of this path, logs an error
  // and returns false, the path unchanged.
  bool rebasePath(const ZrFsFilePath& oldPrefix, const ZrFsFilePath& newPrefix);

  // isPathPrefixOf, by the name the sync engine's core knows it.
  bool contains(const ZrFsFilePath& other) const { return isPathPrefixOf(other); }

  // Whether this path lies at or below other (other.isPathPrefixOf(this));
  // a path is within itself and within its volume root.
  bool isWithin(const ZrFsFilePath& other) const;
  // Same volume, and this munged path begins with other's as plain text
  // (no component boundary: "A/B2" starts with "A/B").
  bool startsWith(const ZrFsFilePath& other) const;
  // Whether the munged paths have the same text before their last '/'
  // (both lie directly under a volume root when neither has one). Aliases
  // are not compared.
  bool hasSameParent(const ZrFsFilePath& other) const;
  // The descendant's munged path after this one's and its '/'; empty when
  // the volumes differ or the descendant's is not longer. No prefix test is
  // made.
  std::wstring getRelativePath(const ZrFsFilePath& descendant) const;
  // Moves this path from under oldPrefix to under newPrefix (a folder or a
  // synced root got a new name or place): the alias becomes newPrefix's;
  // the case on disk is kept when both this path and newPrefix know it.
  // When this munged path does not begin with oldPrefix's, logs an error and
  // returns false (the alias has changed, the texts not).
  bool replacePrefix(const ZrFsFilePath& oldPrefix, const ZrFsFilePath& newPrefix);
  // This path's volume root: the alias with an empty relative path.
  ZrFsFilePath getVolumeRoot() const;

  // ---- Full paths; a null disk manager is the process's ----

  // Resets the path, then takes the volume and relative path of a full
  // path from the disk manager (the deepest root path holding it). A path
  // under no root path is not valid (alias -1). An empty text leaves the
  // empty path.
  void setPath(const std::wstring& fullPath, ZrFsDiskManager* disks = nullptr);
  // The canonical full path. False for a path that is not valid, a volume
  // that is not mounted, or (when only the munged path is known) an item
  // not found on disk. The empty path: true, out empty.
  bool getCanonicalPath(std::wstring& out, ZrFsDiskManager* disks = nullptr) const;
  // getCanonicalPath, by the name the sync engine's core knows it.
  bool getAbsolutePath(std::wstring& out, ZrFsDiskManager* disks = nullptr) const {
    return getCanonicalPath(out, disks);
  }
  // The munged full path; false for a path that is not valid or a volume
  // that is not mounted. The empty path: true, out empty.
  bool getMungedPath(std::wstring& out, ZrFsDiskManager* disks = nullptr) const;
  // getCanonicalPath; a path that knew only its munged form learns the case
  // on disk from the result.
  bool resolveCanonicalPath(std::wstring& out, ZrFsDiskManager* disks = nullptr);
  // In virtual-path mode the volume id, ":/" and the munged path (empty for
  // the empty path or an alias without id); otherwise the munged full path
  // (empty when there is none).
  std::wstring getVirtualPath(ZrFsDiskManager* disks = nullptr) const;
  // The canonical full path, else the munged full path, else the virtual
  // path: on a volume that is not mounted, the virtual path in virtual-path
  // mode and an empty text otherwise.
  std::wstring getPath(ZrFsDiskManager* disks = nullptr) const;
  // Whether the volume has a root path that answers a status query.
  bool isVolumeMounted(ZrFsDiskManager* disks = nullptr) const;

  // The process's virtual-path mode: on in removable-drive-test mode or
  // when the configuration's root has a "use_virtual_path" element. Read
  // once; any thread.
  static bool useVirtualPath(ZrFsDiskManager* disks = nullptr);
  // Sets the mode as if it had been read (start-up code, tests).
  static void setUseVirtualPath(bool on);
  // The disk manager given, or the process's.
  static ZrFsDiskManager& diskManager(ZrFsDiskManager* disks);

  bool operator==(const ZrFsFilePath& other) const;
  bool operator!=(const ZrFsFilePath& other) const { return !(*this == other); }
  bool operator<(const ZrFsFilePath& other) const;

 protected:
  // Sets the alias and the relative path. A munged-only text (the case on
  // disk unknown) is the relative path of a case-sensitive volume as it
  // stands; on a case-insensitive one it is upper-cased and marked unknown.
  void setPlaced(int32_t alias, const std::wstring& relative, bool mungedOnly);
  // Learns the alias's case policy from its mount when none is recorded.
  static void learnCasePolicy(ZrFsDiskManager& disks, int32_t alias);

 private:
  void setRelative(const std::wstring& relative);

  int32_t m_alias = kNoAlias;
  std::wstring m_relative;
  std::wstring m_munged;
  bool m_valid = true;
  bool m_namedDirectory = false;
  bool m_canonicalKnown = true;
};

// The root of the volume with this id (the alias created on first sight).
class ZrFsVolumeFilePath : public ZrFsFilePath {
 public:
  explicit ZrFsVolumeFilePath(const std::wstring& volumeId, ZrFsDiskManager* disks = nullptr);
};

// A full local path taken as a munged text: the case on disk is not kept.
// Not valid when no root path holds it.
class ZrFsMungedFilePath : public ZrFsFilePath {
 public:
  explicit ZrFsMungedFilePath(const std::wstring& fullPath, ZrFsDiskManager* disks = nullptr);
};

// A stored path text: a virtual path (volume id, ":/", munged path) in
// virtual-path mode, otherwise a munged full path (getVirtualPath's forms).
// A virtual text without ":/" logs an error and gives the empty path.
class ZrFsVirtualFilePath : public ZrFsFilePath {
 public:
  explicit ZrFsVirtualFilePath(const std::wstring& text, ZrFsDiskManager* disks = nullptr);
};

// A virtual path whose relative part is in the case on disk, whatever the
// mode. A text without ":/" logs an error and gives the empty path.
class ZrFsVirtualCanonicalFilePath : public ZrFsFilePath {
 public:
  explicit ZrFsVirtualCanonicalFilePath(const std::wstring& text, ZrFsDiskManager* disks = nullptr);
};

// Writes the display text.
std::wostream& operator<<(std::wostream& os, const ZrFsFilePath& path);

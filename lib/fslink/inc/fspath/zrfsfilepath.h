#pragma once
// ZrFsFilePath: the sync engine's path of a local item: the alias of the
// volume it lies on (-1 for an empty or unknown path) and its path relative
// to that volume's root, components joined by '/'. On Linux a backslash is an
// ordinary name character, so "A\B" is one name and never the same item as
// "A/B".
//
// The munged form upper-cases the relative path by the file-name rules of
// ZrFileNameHandler (simple case mapping, length kept) and puts the alias in
// front as the first component: "3/DOCS/A.TXT". It is the key of the engine's
// database and tells two paths apart: paths are equal when their aliases and
// munged relative paths are; they order by alias, then munged relative path
// in UTF-16 code-unit order (the database's key order).
//
// A path also carries a validity flag (false when its volume cannot be
// placed) and the named-directory flag of the engine's temporary
// directories. Placing a path on disk (full paths, mounts) is not done here.
//
// A plain value type: copies are independent; one object is not changed by
// two threads at once. Any thread may use its own copies.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "util/zrpath.h"

class ZrFsFilePath {
 public:
  static constexpr int32_t kNoAlias = -1;
  static constexpr wchar_t kSeparator = L'/';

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

  int32_t getAlias() const { return m_alias; }
  // The relative path as it was given.
  const std::wstring& getRelativePath() const { return m_relative; }
  // The upper-cased relative path.
  const std::wstring& getMungedRelativePath() const { return m_munged; }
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

  bool operator==(const ZrFsFilePath& other) const;
  bool operator!=(const ZrFsFilePath& other) const { return !(*this == other); }
  bool operator<(const ZrFsFilePath& other) const;

 private:
  void setRelative(const std::wstring& relative);

  int32_t m_alias = kNoAlias;
  std::wstring m_relative;
  std::wstring m_munged;
  bool m_valid = true;
  bool m_namedDirectory = false;
};

// Writes the display text.
std::wostream& operator<<(std::wostream& os, const ZrFsFilePath& path);

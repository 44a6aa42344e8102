#pragma once
// ZrPath: the core's path value. Datastore ids are paths with the separator
// '/'; configuration and metric paths use it too.
//
// A path holds its separator, its component count and its text, and the text
// is normalised at all times: every constructor and combining operation
// removes empty and "." components, resolves ".." against earlier components
// and keeps leading separators (one for "/a", two for "//host/share"). Paths
// compare by text only.
//
// A plain value type: copies are independent; one object is not to be
// changed by two threads at once.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

class ZrPath {
 public:
  ZrPath() = default;
  explicit ZrPath(const std::wstring& text, wchar_t separator = L'/');
  // Takes the text over when it is in normal form already.
  explicit ZrPath(std::wstring&& text, wchar_t separator = L'/');
  explicit ZrPath(const wchar_t* text, wchar_t separator = L'/');
  ZrPath(const ZrPath&) = default;
  ZrPath& operator=(const ZrPath&) = default;
  ZrPath(ZrPath&&) noexcept = default;
  ZrPath& operator=(ZrPath&&) noexcept = default;

  // Replaces the path by the normalised form of text (split on the path's
  // own separator).
  void setPath(const std::wstring& text);
  void setPath(std::wstring&& text);
  // Empty text and no components; the separator stays.
  void clear();
  // Whether text is in normal form for the separator: setPath would keep
  // it as it is.
  static bool isNormal(std::wstring_view text, wchar_t separator);

  const std::wstring& getPath() const { return m_text; }
  const wchar_t* c_str() const { return m_text.c_str(); }
  wchar_t getSeparator() const { return m_separator; }
  int32_t getComponentCount() const { return m_count; }
  bool isEmpty() const { return m_text.empty(); }

  // Raw step of normalisation: separator (when there are components), name,
  // count + 1. The name is not normalised.
  void appendComponent(const std::wstring& name);
  // Drops the last component; a rooted path keeps its leading separator.
  void removeLastComponent();

  // A drive ("x:..."), a leading backslash (with at least two characters) or
  // a leading separator of the path's own.
  bool isAbsolute() const;
  // Both absolute and this path equals ancestor or lies below it
  // (case-sensitive). A path is a descendant of itself.
  bool isDescendantOf(const ZrPath& ancestor) const;

  // The text after the last separator, or the whole text.
  std::wstring getName() const;
  // The text from the last "." of the name on ("." included), or empty.
  std::wstring getExtension() const;
  // The path with ".." appended: "/a/b" gives "/a", "/a" gives "/", "a"
  // gives "", "" gives "/".
  ZrPath getParent() const;

  // Appends a relative path. With an override separator other than the
  // path's own, the piece is joined to the last component ("shr" + "_" + "7").
  ZrPath& append(const ZrPath& relative, wchar_t separatorOverride = 0);
  ZrPath& append(const std::wstring& relative, wchar_t separatorOverride = 0);
  // Appends the decimal text of the number as append does.
  ZrPath& appendNumber(uint32_t number, wchar_t separatorOverride = 0);
  // A copy with the relative path appended.
  ZrPath appended(const ZrPath& relative, wchar_t separatorOverride = 0) const;

  // Makes target absolute against base (unchanged when already absolute).
  static void makeAbsolute(const ZrPath& base, ZrPath& target);
  // Places path relative to base: base becomes path when that is absolute,
  // else base's text, its separator and path's text.
  static void resolve(const ZrPath& path, ZrPath& base);
  // The relative path placed under the process's current directory (read
  // without a length limit, backslashes turned into '/'), separator '/'.
  static ZrPath fromCurrentDirectory(const ZrPath& relative);

  bool operator==(const ZrPath& other) const { return m_text == other.m_text; }
  bool operator!=(const ZrPath& other) const { return m_text != other.m_text; }
  bool operator<(const ZrPath& other) const { return m_text < other.m_text; }

 private:
  wchar_t m_separator = L'/';
  int32_t m_count = 0;
  std::wstring m_text;
};

inline ZrPath operator+(const ZrPath& path, const ZrPath& relative) { return path.appended(relative); }

// Writes the path's text.
std::wostream& operator<<(std::wostream& os, const ZrPath& path);

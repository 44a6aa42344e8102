#pragma once
// ZrFsSyncEnginePathModFunctor: a change the engine makes to a file's local
// path to reach another part of the file that a version key names. The
// modifiers are kept in one process-wide map by the first five characters
// of a version key, filled on first use with one entry: "@rsrc", the
// resource fork, which appends "/..namedfork/rsrc" (no Linux file has one,
// so such a path opens nothing). applyPathModifier applies the modifier of
// a key, if there is one.
//
// Thread safety: the map is built once and only read; any thread.

#include <string>

class ZrFsSyncEnginePathModFunctor {
 public:
  // The length of the key prefix the modifiers are found by.
  static constexpr size_t kKeyPrefixLength = 5;

  virtual ~ZrFsSyncEnginePathModFunctor() = default;
  // Changes the path in place.
  virtual void modify(std::wstring& path) const = 0;
};

// The resource fork of a file ("@rsrc").
class ZrFsSyncEnginePathModResourceFork : public ZrFsSyncEnginePathModFunctor {
 public:
  static constexpr wchar_t kKeyPrefix[] = L"@rsrc";
  static constexpr wchar_t kSuffix[] = L"/..namedfork/rsrc";

  void modify(std::wstring& path) const override { path += kSuffix; }
};

// Lets the modifier registered for the first five characters of key change
// path; nothing when none is.
void applyPathModifier(std::wstring& path, const std::wstring& key);

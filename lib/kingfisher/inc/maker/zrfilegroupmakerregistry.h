#pragma once
// ZrFileGroupMakerRegistry: makes the datastore object of a new local file,
// choosing its record class by the file's media type, which the extension
// of its name gives (ZrExtensionFileInspector): JPEG pictures (".jpg",
// ".jpeg") become ZrPhoto, MP3 and MPEG-4 audio (".mp3", ".m4a") ZrMusic,
// and everything else -- other pictures, other audio, videos, unknown
// files -- a plain ZrFileGroup. Whatever its class, the new object carries
// the media type.
//
// The makers are tried in a fixed order, the catch-all last; the first
// whose pattern matches makes the object. The client library's folder
// module and the sync engine's manager each own one registry, which never
// changes once built.
//
// Thread safety: makeFileGroup changes nothing and may be called from any
// thread at the same time.

#include <deque>
#include <memory>

#include "maker/zrfilegroupmaker.h"
#include "maker/zrmediatypepattern.h"

class ZrExtensionFileInspector;
class ZrPath;

class ZrFileGroupMakerRegistry {
 public:
  ZrFileGroupMakerRegistry();
  ZrFileGroupMakerRegistry(const ZrFileGroupMakerRegistry&) = delete;
  ZrFileGroupMakerRegistry& operator=(const ZrFileGroupMakerRegistry&) = delete;
  ~ZrFileGroupMakerRegistry();

  // A new object for the file at the path, holding a copy of the path's
  // media type; the caller owns it. Null only when no maker matches, which
  // the catch-all maker rules out.
  std::unique_ptr<ZrFileGroup> makeFileGroup(const ZrPath& path) const;

 private:
  struct Entry {
    ZrMediaTypePattern pattern;
    std::unique_ptr<ZrFileGroupMaker> maker;
  };

  // Puts the maker in front of those added before it.
  void addMaker(ZrMediaTypePattern pattern, std::unique_ptr<ZrFileGroupMaker> maker);

  std::unique_ptr<ZrExtensionFileInspector> m_inspector;
  std::deque<Entry> m_entries;  // in the order they are tried
};

#pragma once
// ZrFsWatcherListener: the sync engine's side of change detection. The
// watcher's routing (ZrFsWatcher::handleFsEvent) turns each consolidated
// file-system event into one or two of these calls; the sync engine
// implements them.
//
// Paths are built from the event's full paths; info is the item's file
// information read from the disk just before the call; record is the
// engine database's record of the path, or null when there is none. No call
// takes ownership of its arguments.
//
// Thread safety: called on the sync engine's "fs" pool (dequeue runs of
// the consolidators) or on the thread that changed the exclusions; the
// implementation guards its own state.

#include <map>
#include <string>

class ZrFsFilePath;
class ZrFsInfo;

// The extended attributes that changed, by name; empty when only the fact
// of a change is known.
using ZrFsAttributeSet = std::map<std::wstring, std::wstring>;

class ZrFsWatcherListener {
 public:
  virtual ~ZrFsWatcherListener() = default;

  // dst appeared.
  virtual void add(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) = 0;
  // src disappeared (the engine's "delete"; a C++ keyword).
  virtual void remove(const ZrFsFilePath& src, const ZrFsInfo* record) = 0;
  // src was moved or renamed to dst; record is the source's.
  virtual void move(const ZrFsFilePath& src, const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) = 0;
  // The contents of dst changed.
  virtual void edit(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsInfo* record) = 0;
  // The extended attributes of dst changed.
  virtual void attributes(const ZrFsFilePath& dst, const ZrFsInfo& info, const ZrFsAttributeSet& attributes,
                          const ZrFsInfo* record) = 0;
};

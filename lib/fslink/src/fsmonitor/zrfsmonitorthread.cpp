#include "fsmonitor/zrfsmonitorthread.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "filename/zrfilenamerules.h"
#include "fsevent/zrfsevent.h"
#include "fsevent/zrfseventlistener.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "platform/zrerrors.h"
#include "platform/zrthread.h"
#include "task/zrclosuretask.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

namespace {

ZrLogger* volumeLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher.volume");
  return s_log;
}

constexpr wchar_t kThreadName[] = L"ZrFsMonitor";

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::wstring wide(const std::string& path) { return zr::fromSystemPath(path); }

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

bool maskedOut(const std::string& name) { return zr::isFileNameMaskedOut(wide(name)) != zr::kNotMaskedOut; }

// "with error 28: No space left on device"
std::wstring errorText(int err) { return L"with error " + std::to_wstring(err) + L": " + zr::errnoText(err); }

}  // namespace

// ---------------------------------------------------------------- Reader

ZrFsMonitorThread::Reader::Reader(ZrFsEventListener* listener, ZrFsRescanListener* rescan, ZrInotify& inotify)
    : m_listener(listener), m_rescan(rescan), m_inotify(inotify) {}

ZrFsMonitorThread::Reader::~Reader() = default;

void ZrFsMonitorThread::Reader::attach(ZrTaskGroup* group, ZrDueTaskTimer* timer) {
  m_group = group;
  m_timer = timer;
}

void ZrFsMonitorThread::Reader::reset() {
  m_held.reset();
  m_flushScheduled = false;
  m_lastEdit.clear();
  m_creations.clear();
  m_createdAt.clear();
  m_unlisted.clear();
  m_edited.clear();
  m_folded.clear();
  m_editFlushScheduled = false;
  m_read = 0;
}

ZrClock::TimePoint ZrFsMonitorThread::Reader::now() const {
  return m_timer != nullptr ? m_timer->clock().now() : ZrClock::current().now();
}

void ZrFsMonitorThread::Reader::expireCreations(ZrClock::TimePoint now) {
  while (!m_creations.empty() &&
         (m_creations.front().time + kPairingWindow < now || m_creations.size() > kMaxRecentCreations)) {
    const auto found = m_createdAt.find(m_creations.front().path);
    if (found != m_createdAt.end() && found->second == m_creations.front().time) m_createdAt.erase(found);
    m_creations.pop_front();
  }
}

void ZrFsMonitorThread::Reader::rememberCreated(const std::string& path) {
  const ZrClock::TimePoint time = now();
  m_creations.push_back({time, path});
  m_createdAt.insert_or_assign(path, time);
  expireCreations(time);
}

bool ZrFsMonitorThread::Reader::takeRecentlyCreated(const std::string& path) {
  if (m_createdAt.empty()) return false;
  expireCreations(now());
  return m_createdAt.erase(path) != 0;
}

bool ZrFsMonitorThread::Reader::watchRoot(const std::string& root, const std::wstring& rootText, int& err) {
  m_root = root;
  m_rootText = rootText;
  m_watchLimitReached = false;
  m_watchLimit = ZrInotify::maxUserWatches();
  ZR_LOG(volumeLog(), ZR_LOG_INFO,
         L"watching \"" << rootText << L"\" (inotify watch limit " << m_watchLimit << L", "
                        << wide(ZrInotify::kMaxUserWatchesPath) << L")");
  m_rootWatch = m_inotify.addWatch(ZrInotify::kNoWatch, std::string(), root, err);
  if (m_rootWatch == ZrInotify::kNoWatch) return false;
  watchTree(ZrInotify::kNoWatch, std::string(), root, nullptr);
  return true;
}

void ZrFsMonitorThread::Reader::watchLimit(const std::string& path) {
  if (m_watchLimitReached.exchange(true)) return;
  ZR_LOG_LOC(volumeLog(), ZR_LOG_WARNING,
             L"inotify watch limit of " << m_watchLimit << L" reached watching \"" << wide(path) << L"\": \""
                                        << m_rootText << L"\" falls back to periodic rescans (raise "
                                        << wide(ZrInotify::kMaxUserWatchesPath) << L")");
  m_rescan->requestRescan(m_rootText, ZrFsRescanReason::kWatchLimit);
}

void ZrFsMonitorThread::Reader::watchTree(int parent, const std::string& name, const std::string& relative,
                                          Events* report) {
  struct Pending {
    int parent;
    std::string name;
    std::string relative;
  };
  std::vector<Pending> pending;
  if (parent == ZrInotify::kNoWatch) {
    // The root is watched already: list it.
    pending.push_back({ZrInotify::kNoWatch, std::string(), std::string()});
  } else {
    pending.push_back({parent, name, relative});
  }
  while (!pending.empty()) {
    Pending folder = std::move(pending.back());
    pending.pop_back();
    const std::string full = folder.relative.empty() ? m_root : m_root + "/" + folder.relative;
    int wd = m_rootWatch;
    if (folder.parent != ZrInotify::kNoWatch) {
      int err = 0;
      // The watch comes before the listing: what is created meanwhile shows
      // up in one or the other (or both: a repeated add is harmless).
      wd = m_inotify.addWatch(folder.parent, folder.name, full, err);
      if (wd == ZrInotify::kNoWatch) {
        if (err == ENOSPC) {
          watchLimit(full);
        } else if (err != ENOENT && err != ENOTDIR) {
          ZR_LOG_LOC(volumeLog(), ZR_LOG_WARNING,
                     L"cannot watch \"" << wide(full) << L"\" " << errorText(err) << L"; its changes come by rescan");
          m_rescan->requestRescan(m_rootText, ZrFsRescanReason::kWatchLimit);
        }
        continue;
      }
    }
    // Never through a link: a folder swapped for one since its watch was
    // added is not listed. A folder moved away between its watch and its
    // listing keeps the watch, and its contents are listed where its move
    // lands (movedTo).
    const int folderFd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = folderFd < 0 ? nullptr : ::fdopendir(folderFd);
    if (dir == nullptr) {
      if (folderFd >= 0) ::close(folderFd);
      if (wd != m_rootWatch) m_unlisted.insert(wd);
      continue;
    }
    m_unlisted.erase(wd);
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string entryName = entry->d_name;
      if (isDotName(entryName) || maskedOut(entryName)) continue;
      bool isDir = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isDir = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      const std::string entryPath = joinPath(folder.relative, entryName);
      if (report != nullptr) {
        // What a folder that appeared holds is new as well.
        report->push_back(std::make_unique<ZrFsEvent>(ZrFsEvent::kAdd, std::wstring(), wide(entryPath)));
        rememberCreated(entryPath);
      }
      if (isDir) pending.push_back({wd, entryName, entryPath});
    }
    ::closedir(dir);
  }
}

void ZrFsMonitorThread::Reader::deliver(std::unique_ptr<ZrFsEvent> event) {
  if (event->kind() != ZrFsEvent::kEdit) {
    // A folded edit may wait behind other edits only.
    sendFolded();
    m_lastEdit.clear();
  }
  m_listener->handleFsEvent(event.release());
}

void ZrFsMonitorThread::Reader::deliverAll(Events& events) {
  for (auto& event : events) deliver(std::move(event));
  events.clear();
}

bool ZrFsMonitorThread::Reader::holdsRegularFile(const std::string& path) const {
  struct stat st {};
  return ::lstat((m_root + "/" + path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ZrFsMonitorThread::Reader::sendHeld(const ZrFsEvent* why) {
  if (!m_held) return;
  std::unique_ptr<Held> held = std::move(m_held);
  auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kDelete, wide(held->path), std::wstring());
  if (why != nullptr)
    ZR_LOG(volumeLog(), ZR_LOG_DEBUG3, L"sending previous " << *event << L" after unrelated " << *why);
  // A folder moved out of the tree: its watches would report from outside.
  if (held->isMove && held->dirWatch != ZrInotify::kNoWatch) {
    m_unlisted.erase(held->dirWatch);
    m_inotify.removeSubtree(held->dirWatch);
  }
  deliver(std::move(event));
}

void ZrFsMonitorThread::Reader::read(const char* data, uint32_t size) {
  m_read = ++m_readCounter;
  uint32_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event record;
    std::memcpy(&record, data + offset, sizeof(record));
    const char* name = data + offset + sizeof(inotify_event);
    offset += static_cast<uint32_t>(sizeof(inotify_event)) + record.len;
    if (offset > size) break;
    handle(record.wd, record.mask, record.cookie, std::string(name, ::strnlen(name, record.len)));
  }
  m_read = 0;
}

void ZrFsMonitorThread::Reader::handle(int wd, uint32_t mask, uint32_t cookie, const std::string& name) {
  const std::string movedIn = std::move(m_movedIn);
  m_movedIn.clear();
  ZR_LOG(volumeLog(), ZR_LOG_DEBUG2, L"row event 0x" << std::hex << mask << std::dec << L" \"" << wide(name) << L"\"");
  if (mask & IN_Q_OVERFLOW) {
    ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR,
               L"KRT-1978: ZrFsWatcher dropped fs events. Buffer size: " << kReadLength << L" bytes.");
    lostChanges(ZrFsRescanReason::kQueueOverflow);
    return;
  }
  if (mask & IN_IGNORED) {
    m_unlisted.erase(wd);
    m_inotify.forget(wd);
    return;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    if (wd == m_rootWatch) {
      ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"watched folder \"" << m_rootText << L"\" was removed or moved");
      sendFolded();
      sendHeld(nullptr);
      m_rescan->requestRescan(m_rootText, ZrFsRescanReason::kRootGone);
    }
    return;
  }
  // Changes of a watched folder itself come from its parent's watch too.
  if (name.empty() || isDotName(name)) return;
  std::string folder;
  if (!m_inotify.relativePath(wd, folder)) return;  // a watch already dropped
  const std::string path = joinPath(folder, name);
  const bool isDir = (mask & IN_ISDIR) != 0;
  const bool masked = maskedOut(name);

  if (mask & IN_MOVED_TO) {
    movedTo(wd, name, path, isDir, cookie);
    return;
  }
  if ((mask & IN_MOVED_FROM) && !isDir && !movedIn.empty() && movedIn == path && holdsRegularFile(path)) {
    // A swap of this name with a file in a folder not watched (the engine's
    // temporary area before its watch is added) reports the new file moved
    // in, then the old one moved away: the name holds the new file, it was
    // not deleted.
    ZR_LOG(volumeLog(), ZR_LOG_DEBUG3, L"swap at \"" << wide(path) << L"\": no delete");
    return;
  }
  if (masked) return;
  if ((mask & IN_DELETE) && takeRecentlyCreated(path)) {
    // Created since the window began: no replace can follow, so nothing
    // waits for it (what was held goes first, in order).
    auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kDelete, wide(path), std::wstring());
    ZR_LOG(volumeLog(), ZR_LOG_DEBUG3, L"sending " << *event << L" of a name just created");
    sendHeld(event.get());
    deliver(std::move(event));
    return;
  }
  if ((mask & IN_DELETE) && isDir) {
    // A folder's delete pairs with nothing (a folder replaced by a file
    // stays a delete and an add), so it does not wait. Held, it would
    // follow the deletes of its contents (each sent on by the next) a
    // pairing window later, and the engine would take a folder deleted
    // with its files for the deletion of each file on its own.
    auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kDelete, wide(path), std::wstring());
    sendHeld(event.get());
    deliver(std::move(event));
    return;
  }
  if (mask & (IN_MOVED_FROM | IN_DELETE)) {
    auto held = std::make_unique<Held>();
    held->isMove = (mask & IN_MOVED_FROM) != 0;
    held->cookie = cookie;
    held->path = path;
    held->isDir = isDir;
    if (held->isMove && isDir) held->dirWatch = m_inotify.childWatch(wd, name);
    if (m_held) {
      const ZrFsEvent why(ZrFsEvent::kDelete, wide(path), std::wstring());
      sendHeld(&why);
    }
    m_held = std::move(held);
    return;
  }
  if (mask & IN_CREATE) {
    auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kAdd, std::wstring(), wide(path));
    // Only a file saved anew is a replace: a link (or another item never
    // synced) made at the name is dropped further on, and its add must not
    // take the old file's delete with it.
    if (m_held && !m_held->isMove && !m_held->isDir && !isDir && m_held->path == path && holdsRegularFile(path)) {
      event->flags |= ZrFsEvent::kData;
      ZR_LOG(volumeLog(), ZR_LOG_DEBUG3, L"changed delete+add to edit at \"" << event->dst << L"\"");
      m_held.reset();
    } else {
      sendHeld(event.get());
      // A new name (not a replace, which the engine knew before).
      rememberCreated(path);
    }
    Events contents;
    if (isDir) watchTree(wd, name, path, &contents);
    deliver(std::move(event));
    // Made here: its add carries what is written before the next edit.
    if (!isDir) editSent(path, false);
    deliverAll(contents);
    return;
  }
  if (isDir) return;
  if (mask & IN_MODIFY) {
    written(path);
    return;
  }
  if (mask & IN_CLOSE_WRITE) {
    closedAfterWrite(path);
    return;
  }
  // Repeated attribute changes of one file within one batch (its mode,
  // then its times) are one edit.
  if ((mask & IN_ATTRIB) && path != m_lastEdit) {
    sendEdit(path);
  }
}

void ZrFsMonitorThread::Reader::written(const std::string& path) {
  const auto found = m_edited.find(path);
  if (found != m_edited.end()) {
    EditedFile& file = found->second;
    // The edit that went out during this read came after this write.
    if (file.read == m_read && m_read != 0) return;
    if (m_timer != nullptr && now() < file.sent + kEditWindow) {
      if (!file.changed) {
        file.changed = true;
        m_folded.push_back(path);
      }
      return;
    }
  }
  sendEdit(path);
}

void ZrFsMonitorThread::Reader::sendEdit(const std::string& path) {
  auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kEdit | ZrFsEvent::kData, std::wstring(), wide(path));
  sendHeld(event.get());
  deliver(std::move(event));
  editSent(path, true);
}

void ZrFsMonitorThread::Reader::closedAfterWrite(const std::string& path) {
  // Opened for writing and closed with nothing written since the last
  // edit: nothing changed.
  const auto found = m_edited.find(path);
  if (found == m_edited.end() || !found->second.changed) return;
  m_folded.erase(std::remove(m_folded.begin(), m_folded.end(), path), m_folded.end());
  sendFoldedEdit(path, found->second);
}

void ZrFsMonitorThread::Reader::sendFoldedEdit(const std::string& path, EditedFile& file) {
  file.changed = false;
  file.sent = now();
  file.read = m_read;
  // Sent by the timer, between batches: the next batch may hold what came
  // after it.
  if (m_read != 0) {
    m_lastEdit = path;
  } else {
    m_lastEdit.clear();
  }
  auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kEdit | ZrFsEvent::kData, std::wstring(), wide(path));
  ZR_LOG(volumeLog(), ZR_LOG_DEBUG3, L"sending folded " << *event);
  m_listener->handleFsEvent(event.release());
}

void ZrFsMonitorThread::Reader::sendFolded() {
  if (m_folded.empty()) return;
  std::vector<std::string> folded;
  folded.swap(m_folded);
  for (const std::string& path : folded) {
    const auto found = m_edited.find(path);
    if (found != m_edited.end() && found->second.changed) sendFoldedEdit(path, found->second);
  }
}

void ZrFsMonitorThread::Reader::editSent(const std::string& path, bool coversRead) {
  const ZrClock::TimePoint time = now();
  auto found = m_edited.find(path);
  if (found == m_edited.end()) {
    if (m_edited.size() >= kMaxEditedFiles) {
      // Forgetting a file only lets its next write go out at once; one
      // with a change folded keeps it.
      for (auto it = m_edited.begin(); it != m_edited.end();)
        it = it->second.changed ? std::next(it) : m_edited.erase(it);
      if (m_edited.size() >= kMaxEditedFiles) {
        sendFolded();
        m_edited.clear();
      }
    }
    found = m_edited.emplace(path, EditedFile()).first;
  } else if (found->second.changed) {
    m_folded.erase(std::remove(m_folded.begin(), m_folded.end(), path), m_folded.end());
  }
  found->second.sent = time;
  found->second.changed = false;
  found->second.read = coversRead ? m_read : 0;
  if (coversRead) m_lastEdit = path;
  // Every file's window ends after the one the flush waits for.
  if (!m_editFlushScheduled) scheduleEditFlush(time + kEditWindow);
}

void ZrFsMonitorThread::Reader::scheduleEditFlush(ZrClock::TimePoint due) {
  if (m_timer == nullptr) return;
  m_editFlushScheduled = true;
  m_timer->schedule(m_group, std::make_unique<ZrClosureTask>([this] { flushEdits(); }), due);
}

void ZrFsMonitorThread::Reader::flushEdits() {
  // Flagged while it runs: the edits sent here schedule nothing.
  const ZrClock::TimePoint time = now();
  ZrClock::TimePoint next = ZrClock::TimePoint::max();
  for (auto it = m_edited.begin(); it != m_edited.end();) {
    EditedFile& file = it->second;
    if (file.sent + kEditWindow > time) {
      next = std::min(next, file.sent + kEditWindow);
      ++it;
    } else if (file.changed) {
      m_folded.erase(std::remove(m_folded.begin(), m_folded.end(), it->first), m_folded.end());
      sendFoldedEdit(it->first, file);
      next = std::min(next, file.sent + kEditWindow);
      ++it;
    } else {
      it = m_edited.erase(it);
    }
  }
  m_editFlushScheduled = false;
  if (!m_edited.empty()) scheduleEditFlush(next);
}

void ZrFsMonitorThread::Reader::movedTo(int wd, const std::string& name, const std::string& path, bool isDir,
                                        uint32_t cookie) {
  if (m_held && m_held->isMove && m_held->cookie == cookie) {
    std::unique_ptr<Held> held = std::move(m_held);
    if (maskedOut(name)) {
      // Renamed to a name never synced: the old one is gone.
      if (held->dirWatch != ZrInotify::kNoWatch) {
        m_unlisted.erase(held->dirWatch);
        m_inotify.removeSubtree(held->dirWatch);
      }
      deliver(std::make_unique<ZrFsEvent>(ZrFsEvent::kDelete, wide(held->path), std::wstring()));
      return;
    }
    bool watched = false;
    if (held->dirWatch != ZrInotify::kNoWatch) {
      // The watch found under the old name may be another folder's: one
      // made there after this one left, whose create was read first and
      // watched by path. The kernel knows the folder now at the new name by
      // its watch: the same one, it is moved; another, it is watched anew.
      int err = 0;
      const int at = m_inotify.addWatch(wd, name, m_root + "/" + path, err);
      if (at == ZrInotify::kNoWatch) m_inotify.moveWatch(held->dirWatch, wd, name);
      watched = at == ZrInotify::kNoWatch || at == held->dirWatch;
      // Gone from its name before it could be listed (made, filled and
      // renamed at once): what it holds was never reported. Listed here,
      // a file moved into it before its watch came is found, and its
      // delete from its old name pairs with that add as one move.
      if (at == held->dirWatch && m_unlisted.count(at) != 0) watched = false;
    }
    // A folder moved before its watch was added (made and moved at once),
    // or before it was listed: watch it now and report what it holds.
    Events contents;
    if (isDir && !watched) watchTree(wd, name, path, &contents);
    deliver(std::make_unique<ZrFsEvent>(ZrFsEvent::kMove, wide(held->path), wide(path)));
    deliverAll(contents);
    return;
  }
  if (maskedOut(name)) return;
  auto event = std::make_unique<ZrFsEvent>(ZrFsEvent::kAdd, std::wstring(), wide(path));
  sendHeld(event.get());
  if (!isDir) m_movedIn = path;
  // Moved in from outside: watch it and report what it holds.
  Events contents;
  if (isDir) watchTree(wd, name, path, &contents);
  // Complete when moved in: its first change after that goes out at once
  // (the engine placing a download expects it so).
  deliver(std::move(event));
  deliverAll(contents);
}

void ZrFsMonitorThread::Reader::endOfBatch() {
  m_lastEdit.clear();
  if (!m_held) return;
  ++m_batchCounter;
  if (m_flushScheduled || m_timer == nullptr) return;
  m_flushScheduled = true;
  const uint16_t posted = m_batchCounter;
  m_timer->schedule(m_group, std::make_unique<ZrClosureTask>([this, posted] { flush(posted); }),
                    m_timer->clock().now() + kPairingWindow);
}

void ZrFsMonitorThread::Reader::flush(uint16_t posted) {
  if (m_held && posted != m_batchCounter) {
    const uint16_t now = m_batchCounter;
    m_timer->schedule(m_group, std::make_unique<ZrClosureTask>([this, now] { flush(now); }),
                      m_timer->clock().now() + kPairingWindow);
    return;
  }
  if (m_held) {
    ZR_LOG(volumeLog(), ZR_LOG_DEBUG3,
           L"sending last " << ZrFsEvent(ZrFsEvent::kDelete, wide(m_held->path), std::wstring()) << L" with counter="
                            << posted);
    sendHeld(nullptr);
  }
  m_flushScheduled = false;
}

void ZrFsMonitorThread::Reader::overflow() {
  ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"block buffer full: fs events of \"" << m_rootText << L"\" were dropped");
  lostChanges(ZrFsRescanReason::kBufferFull);
}

void ZrFsMonitorThread::Reader::lostChanges(ZrFsRescanReason reason) {
  sendFolded();
  sendHeld(nullptr);
  // Folders made while changes were lost have no watch yet.
  watchTree(ZrInotify::kNoWatch, std::string(), std::string(), nullptr);
  m_rescan->requestRescan(m_rootText, reason);
}

// ---------------------------------------------------------------- monitor

ZrFsMonitorThread::ZrFsMonitorThread(ZrFsEventListener* listener, ZrFsRescanListener* rescan)
    : ZrFsMonitorThread(listener, rescan, Options()) {}

ZrFsMonitorThread::ZrFsMonitorThread(ZrFsEventListener* listener, ZrFsRescanListener* rescan, const Options& options)
    : m_reader(listener, rescan, m_inotify), m_buffer(&m_reader, options.buffer) {
  m_reader.attach(&m_buffer.taskGroup(), &m_timer);
}

ZrFsMonitorThread::~ZrFsMonitorThread() { stop(); }

ZrFsStatus ZrFsMonitorThread::start(const std::wstring& path) {
  if (m_running.load()) return ZR_FS_ERROR;
  m_path = path;
  int err = m_inotify.open();
  if (err == 0 && !m_reader.watchRoot(zr::toSystemPath(path), path, err)) {
    if (err == 0) err = EINVAL;
  }
  if (err != 0) {
    ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR,
               L"Failed opening folder \"" << path << L"\" for monitoring " << errorText(err));
    m_inotify.close();
    return ZR_FS_ERROR;
  }
  m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) {
    err = errno;
    ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"Failed spawning thread to monitor \"" << path << L"\" " << errorText(err));
    m_inotify.close();
    return ZR_FS_ERROR;
  }
  m_buffer.start();
  m_timer.watch(&m_buffer.taskGroup());
  try {
    m_thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR,
               L"Failed spawning thread to monitor \"" << path << L"\" " << errorText(e.code().value()));
    cleanup();
    return ZR_FS_ERROR;
  }
  m_running = true;
  return ZR_FS_OK;
}

ZrFsStatus ZrFsMonitorThread::stop() {
  if (!m_running.load()) return ZR_FS_ERROR;
  const uint64_t one = 1;
  if (::write(m_stopFd, &one, sizeof(one)) < 0) {
    ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"cannot wake the monitoring thread " << errorText(errno));
  }
  m_thread.join();
  cleanup();
  m_running = false;
  return ZR_FS_OK;
}

void ZrFsMonitorThread::cleanup() {
  m_timer.unwatch(&m_buffer.taskGroup());
  m_buffer.stop();
  m_reader.reset();
  m_inotify.close();
  if (m_stopFd >= 0) {
    ::close(m_stopFd);
    m_stopFd = -1;
  }
}

void ZrFsMonitorThread::run() {
  zr::setCurrentThreadName(kThreadName);
  const uint32_t tid = zr::currentThreadId();
  ZR_LOG(volumeLog(), ZR_LOG_DEBUG2, L"Starting monitoring thread " << tid);
  std::vector<char> discard;
  uint32_t written = 0;
  while (true) {
    ZrReadWriteBuffer::Area area;
    try {
      // The bytes are committed before anything can throw: never twice.
      const uint32_t commit = written;
      written = 0;
      area = m_buffer.getWriteBuffer(commit);
    } catch (const std::exception& e) {
      ZR_LOG_LOC(volumeLog(), ZR_LOG_CRITICAL,
                 L"Unhandled Exception: " << zr::fromStandardUtf8(e.what())
                                          << L"; restarting monitoring thread (notifications may have been missed)");
    }
    pollfd fds[2] = {{m_inotify.fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"poll of inotify events failed " << errorText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    if (area.size == 0) {
      // The reader may have made room while the thread waited.
      try {
        area = m_buffer.getWriteBuffer(0);
      } catch (const std::exception&) {
        area = ZrReadWriteBuffer::Area();
      }
    }
    if (area.size == 0) {
      // No room: what is read now is lost, and a rescan follows it.
      discard.resize(kReadLength);
      const ssize_t n = ::read(m_inotify.fd(), discard.data(), discard.size());
      if (n > 0) m_buffer.lost(static_cast<uint32_t>(n));
      continue;
    }
    const ssize_t n = ::read(m_inotify.fd(), area.data, std::min<uint32_t>(area.size, kReadLength));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ZR_LOG_LOC(volumeLog(), ZR_LOG_ERROR, L"read of inotify events failed " << errorText(errno));
      break;
    }
    written = static_cast<uint32_t>(n);
  }
  ZR_LOG(volumeLog(), ZR_LOG_DEBUG2, L"Stopped monitoring thread " << tid);
}

void ZrFsMonitorThread::dump(ZrAuditDump& dump) {
  dump.startElement(L"monitor");
  dump.writeAttribute(L"root", m_path);
  dump.writeAttribute(L"running", m_running.load());
  dump.writeAttribute(L"watches", static_cast<uint64_t>(m_inotify.watchCount()));
  dump.writeAttribute(L"watch_limit", static_cast<int64_t>(ZrInotify::maxUserWatches()));
  dump.writeAttribute(L"watch_limit_reached", m_reader.watchLimitReached());
  m_buffer.dump(dump);
  dump.endElement();
}

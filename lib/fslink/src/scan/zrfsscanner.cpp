#include "scan/zrfsscanner.h"

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "audit/zrauditdump.h"
#include "engine/zrfsengineservices.h"
#include "engine/zrfsreconciliator.h"
#include "event/zrplatformeventmanager.h"
#include "event/zrplatformevents.h"
#include "filename/zrfilenamerules.h"
#include "fs/zrdirectoryreader.h"
#include "fs/zrfilestat.h"
#include "fspath/zrfslocalexclusionset.h"
#include "fsutil/zrfsfileutilities.h"
#include "log/zrlog.h"
#include "log/zrlogger.h"
#include "log/zrsourcefile.h"
#include "mask/zrfsmask.h"
#include "task/zrclosuretask.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"
#include "util/zrtimeutil.h"

namespace {

ZrLogger* scannerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.scanner");
  return s_log;
}

ZrLogger* scanQueueLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.scanner.queue");
  return s_log;
}

// Names masked out are reported with the watcher's, entries handed on with
// the file utilities'.
ZrLogger* scanMaskedNameLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.watcher");
  return s_log;
}

ZrLogger* scanEntryLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.fileutilities");
  return s_log;
}

constexpr wchar_t kScannerTimeFormat[] = L"%m/%d/%y %H:%M:%S";

// The word logged for a reason of the file-name rules.
const wchar_t* scanMaskedReason(int reason) {
  switch (reason) {
    case zr::kMaskedOutName:
      return L"excluded_filename";
    case zr::kMaskedOutExtension:
      return L"excluded_extension";
    case zr::kMaskedOutNoFileName:
      return L"excluded_invalid";
    default:
      return L"unknown";
  }
}

// The holder of the scanner's guard. It remembers where it was taken; its
// "ENTERED" and "EXITED" lines are written once the guard is released, so
// that nothing is logged under it.
class ZR_SCOPED_CAPABILITY ZrFsScannerGuard {
 public:
  ZrFsScannerGuard(ZrMutex& mutex, const char* file, int line) ZR_ACQUIRE(mutex)
      : m_mutex(mutex), m_file(file), m_line(line) {
    m_mutex.lock();
  }
  ~ZrFsScannerGuard() ZR_RELEASE() {
    m_mutex.unlock();
    if (!scannerLog()->isEnabled(ZR_LOG_DEBUG2)) return;
    const std::wstring file = zr::fromStandardUtf8(m_file);
    ZR_LOG(scannerLog(), ZR_LOG_DEBUG2, L"ZrFsScanner Guard ENTERED at " << file << L" : " << m_line);
    ZR_LOG(scannerLog(), ZR_LOG_DEBUG2, L"ZrFsScanner Guard EXITED at " << file << L" : " << m_line);
  }
  ZrFsScannerGuard(const ZrFsScannerGuard&) = delete;
  ZrFsScannerGuard& operator=(const ZrFsScannerGuard&) = delete;

 private:
  ZrMutex& m_mutex;
  const char* const m_file;
  const int m_line;
};

}  // namespace

#define ZR_SCANNER_GUARD(name) ZrFsScannerGuard name(m_lock, ZR_SOURCE_FILE, __LINE__)

// Builds a line under the guard only when its level is on; finish writes it.
#define ZR_SCANNER_LOG(work, logger, level, expr)                    \
  do {                                                               \
    const int zr_level_ = (level);                                   \
    if ((logger)->isEnabled(zr_level_)) {                            \
      std::wostringstream zr_text_;                                  \
      zr_text_ << expr;                                              \
      (work).lines.push_back({(logger), zr_level_, zr_text_.str()}); \
    }                                                                \
  } while (0)

// What an operation collects under the guard and does after releasing it.
struct ZrFsScanner::Work {
  struct Line {
    ZrLogger* logger;
    int level;
    std::wstring text;
  };
  std::vector<Line> lines;
  std::vector<std::unique_ptr<ZrPlatformEvent>> events;
};

ZrFsScanner::ZrFsScanner(std::unique_ptr<ZrFsReconciliator> reconciliator, ZrFsEngineServices* services,
                         ZrTaskManager* fsPool, ZrFsDiskManager* disks)
    : m_reconciliator(std::move(reconciliator)),
      m_services(services),
      m_disks(disks),
      m_group(ZrTaskGroup::create(fsPool, true)) {
  m_group->setName(L"fs.scanner");
}

ZrFsScanner::~ZrFsScanner() {
  // A task that is going is waited for; later ones do nothing.
  m_anchor.invalidate();
  m_group->cancelAll(false);
}

void ZrFsScanner::setMask(ZrFsMask* mask) {
  ZR_SCANNER_GUARD(guard);
  m_mask = mask;
}

void ZrFsScanner::start() {
  Work work;
  {
    ZR_SCANNER_GUARD(guard);
    if (m_running) return;
    m_running = true;
    m_group->start();
    scheduleNext(work);
  }
  finish(work);
}

void ZrFsScanner::stop() {
  m_stopped.store(true);
  {
    // Nothing is posted from here on.
    ZR_SCANNER_GUARD(guard);
    m_running = false;
  }
  m_group->cancelAll(false);
}

// ---------------------------------------------------------------- queue

void ZrFsScanner::scheduleScan(const ZrFsFilePath& path) { schedule(path, false); }

void ZrFsScanner::schedule(const ZrFsFilePath& path, bool fromScan) {
  ZR_LOG(scannerLog(), ZR_LOG_DEBUG2, L"Scheduling for scan \"" << path << L"\"");
  // The key asks the disk manager: before the guard.
  const std::wstring key = path.getVirtualPath(m_disks);
  if (key.empty()) {
    ZR_LOG(scannerLog(), ZR_LOG_INFO, L"not scanning \"" << path << L"\": its volume is not known");
    return;
  }
  Work work;
  bool cancelled = false;
  {
    ZR_SCANNER_GUARD(guard);
    // The scan going on took its folder's exclusions before the cancel: a
    // sub-folder its reconciliation schedules there would be scanned as if
    // it still synced.
    cancelled = !fromScan && m_scanThread == std::this_thread::get_id() && cancelledInScan(key);
    if (cancelled) {
      ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG1, L"discarded \"" << key << L"\" cancelled during the scan");
    } else if (push(path, key, work)) {
      scheduleNext(work);
    }
  }
  finish(work);
  if (!cancelled) return;
  // The synced roots inside it are scanned on their own.
  std::vector<ZrFsFilePath> roots;
  m_services->getNestedRoots(path, roots);
  for (const ZrFsFilePath& root : roots) schedule(root, true);
}

void ZrFsScanner::cancelScan(const ZrFsFilePath& path) {
  ZR_LOG(scannerLog(), ZR_LOG_DEBUG2, L"Canceling scan under \"" << path << L"\"");
  const std::wstring key = path.getVirtualPath(m_disks);
  if (key.empty()) return;
  Work work;
  {
    ZR_SCANNER_GUARD(guard);
    prune(key, work);
    if (m_scanThread != std::thread::id()) {
      m_cancelledInScan.emplace_back(ZrTrie<uint16_t>::stripSeparator(key));
      m_scanCancelled.store(true);
    }
  }
  finish(work);
}

bool ZrFsScanner::cancelledInScan(const std::wstring& key) const {
  const std::wstring_view stripped = ZrTrie<uint16_t>::stripSeparator(key);
  for (const std::wstring& cancelled : m_cancelledInScan) {
    if (stripped.size() < cancelled.size() || stripped.compare(0, cancelled.size(), cancelled) != 0) continue;
    if (stripped.size() == cancelled.size() || cancelled.empty() ||
        stripped[cancelled.size()] == ZrTrie<uint16_t>::kSeparator) {
      return true;
    }
  }
  return false;
}

bool ZrFsScanner::isScanScheduled(const ZrFsFilePath& path) {
  const std::wstring key(ZrTrie<uint16_t>::stripSeparator(path.getVirtualPath(m_disks)));
  if (key.empty()) return false;
  ZR_SCANNER_GUARD(guard);
  ZrTrie<uint16_t>::Cursor cursor = m_due.descend(key);
  if (cursor.keyLength() != key.size()) return false;
  if (m_due.isPresentAt(cursor)) return true;
  return m_due.step(cursor, ZrTrie<uint16_t>::kSeparator);
}

bool ZrFsScanner::isQueued(const ZrFsFilePath& path) {
  const std::wstring key = path.getVirtualPath(m_disks);
  if (key.empty()) return false;
  ZR_SCANNER_GUARD(guard);
  return m_due.contains(key);
}

bool ZrFsScanner::isScanning() {
  ZR_SCANNER_GUARD(guard);
  // After a stop the folders left due never run.
  return m_scanScheduled || (!m_stopped.load() && !m_due.empty());
}

bool ZrFsScanner::push(const ZrFsFilePath& path, const std::wstring& key, Work& work) {
  const ZrTrie<uint16_t>::Closest ancestor = m_due.closestValue(key, ZrTrieClosest::kFirst);
  if (ancestor.value != kNoSequence) {
    ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG1,
                   L"discarded \"" << key << L"\" because of ancestor \"" << key.substr(0, ancestor.length) << L"\"");
    return false;
  }
  m_due.removeSubtree(key, ZrTrieRemove::kWithKey);
  m_due.insert(key, m_sequence);
  m_list.emplace_back(path, key);
  ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG1, L"pushed \"" << key << L"\" (count: " << m_sequence << L")");
  ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG2, L"trie:" << trieText());
  // 0 is the trie's "no value": the numbers go round from 65535 to 1.
  if (++m_sequence == kNoSequence) m_sequence = kFirstSequence;
  return true;
}

bool ZrFsScanner::pop(ZrFsFilePath& path, Work& work) {
  while (!m_list.empty()) {
    auto [folder, key] = std::move(m_list.front());
    m_list.pop_front();
    const std::wstring_view stripped = ZrTrie<uint16_t>::stripSeparator(key);
    ZrTrie<uint16_t>::Cursor cursor = m_due.descend(stripped);
    // An entry cancelled or superseded since it was listed is not due.
    if (cursor.keyLength() != stripped.size() || !m_due.isPresentAt(cursor)) continue;
    m_due.eraseValue(cursor);
    ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG2, L"popped \"" << key << L"\"; trie:" << trieText());
    path = std::move(folder);
    return true;
  }
  return false;
}

void ZrFsScanner::prune(const std::wstring& key, Work& work) {
  const bool removed = m_due.removeSubtree(key, ZrTrieRemove::kWithKey);
  ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG1,
                 L"pruned \"" << key << L"\" did " << (removed ? L"" : L"not ") << L"remove descendants");
  ZR_SCANNER_LOG(work, scanQueueLog(), ZR_LOG_DEBUG2, L"trie:" << trieText());
}

std::wstring ZrFsScanner::trieText() const {
  std::wostringstream text;
  m_due.dump(text);
  return text.str();
}

// ---------------------------------------------------------------- scheduling

void ZrFsScanner::postTask(void (ZrFsScanner::*task)()) {
  ZrClosureTask::post(m_group.get(), [this, task, handle = m_anchor.handle()] {
    handle.runIfAlive([this, task] { (this->*task)(); });
  });
}

void ZrFsScanner::scheduleNext(Work& work) {
  bool idle = false;
  if (m_running && !m_scanScheduled) {
    if (m_due.empty()) {
      processReconcileRequests();
      m_statusFolder.clear();
      idle = true;
    } else {
      m_scanScheduled = true;
      postTask(&ZrFsScanner::scanNext);
    }
  }
  postStatus(idle, work);
}

void ZrFsScanner::postStatus(bool idle, Work& work) {
  if (!idle) {
    const int64_t now = currentTimeMillis();
    if (now - m_statusTime < kStatusInterval) return;
    m_statusTime = now;
  }
  std::wstring text;
  if (!idle && !m_statusFolder.empty()) text = zr::getFileNamePart(m_statusFolder);
  work.events.push_back(std::make_unique<ZrFileSystemScanEvent>(std::move(text)));
}

void ZrFsScanner::processReconcileRequests() {
  for (const Request& request : m_requests) {
    if (request.kind != RequestKind::kQueryUnreconciled) continue;
    // The query reconciles every record: it covers the mounted disks too.
    m_requests.clear();
    const Request query{RequestKind::kQueryUnreconciled, ZrFsFilePath()};
    ZrClosureTask::post(m_group.get(), [this, query, handle = m_anchor.handle()] {
      handle.runIfAlive([this, &query] { runRequest(query); });
    });
    return;
  }
  if (m_requests.empty()) return;
  const Request next = std::move(m_requests.front());
  m_requests.pop_front();
  ZrClosureTask::post(m_group.get(), [this, next, handle = m_anchor.handle()] {
    handle.runIfAlive([this, &next] { runRequest(next); });
  });
}

void ZrFsScanner::addRequest(Request request) {
  for (const Request& queued : m_requests) {
    if (queued == request) return;
  }
  m_requests.push_back(std::move(request));
}

void ZrFsScanner::requestUnreconciledQuery() {
  Work work;
  {
    ZR_SCANNER_GUARD(guard);
    const size_t before = m_requests.size();
    addRequest({RequestKind::kQueryUnreconciled, ZrFsFilePath()});
    if (m_requests.size() != before) scheduleNext(work);
  }
  finish(work);
}

void ZrFsScanner::requestMountedDiskReconcile(const ZrFsFilePath& volumeRoot) {
  Work work;
  {
    ZR_SCANNER_GUARD(guard);
    if (!m_running || m_queryUnreconcile) return;
    const size_t before = m_requests.size();
    addRequest({RequestKind::kMountedDisk, volumeRoot});
    if (m_requests.size() != before) scheduleNext(work);
  }
  finish(work);
}

void ZrFsScanner::runRequest(const Request& request) {
  if (request.kind == RequestKind::kQueryUnreconciled) {
    m_reconciliator->queryUnreconciledFiles();
  } else {
    m_reconciliator->reconcileMountedDisk(request.volume);
  }
  // The queue may still be empty: the next request follows.
  Work work;
  {
    ZR_SCANNER_GUARD(guard);
    scheduleNext(work);
  }
  finish(work);
}

void ZrFsScanner::finish(Work& work) {
  for (const Work::Line& line : work.lines) ZR_LOG(line.logger, line.level, line.text);
  work.lines.clear();
  for (auto& event : work.events) ZrPlatformEventManager::instance()->postEvent(event.release());
  work.events.clear();
}

// ---------------------------------------------------------------- scans

void ZrFsScanner::scanNext() {
  Work work;
  ZrFsFilePath folder;
  ZrFsMask* mask = nullptr;
  bool found;
  {
    ZR_SCANNER_GUARD(guard);
    found = pop(folder, work);
    mask = m_mask;
  }
  finish(work);
  std::wstring text;
  // A folder whose path cannot be resolved is dropped without events.
  if (found && folder.resolveCanonicalPath(text, m_disks) && !text.empty()) {
    {
      ZR_SCANNER_GUARD(guard);
      m_statusFolder = text;
      m_scanThread = std::this_thread::get_id();
      postStatus(false, work);
    }
    finish(work);
    scanFolder(text, folder, mask);
  }
  {
    ZR_SCANNER_GUARD(guard);
    m_scanThread = std::thread::id();
    m_cancelledInScan.clear();
    m_scanCancelled.store(false);
    m_scanScheduled = false;
    scheduleNext(work);
  }
  finish(work);
}

void ZrFsScanner::scanFolder(const std::wstring& text, const ZrFsFilePath& folder, ZrFsMask* mask) {
  ZR_LOG(scannerLog(), ZR_LOG_DEBUG1, L"scanning \"" << text << L"\"");
  // A folder made a link since it was scheduled is not listed through: the
  // reader would list what the link points at as the folder's entries.
  ZrFileStat self;
  if (ZrFsFileUtilities::statItem(text, self) == 0 && self.isSymbolicLink()) {
    ZR_LOG(scannerLog(), ZR_LOG_DEBUG1, L"not scanning \"" << text << L"\": it is a symbolic link");
    return;
  }
  ZrDirectoryReader reader(text);
  const int opened = reader.open();
  if (opened != 0) {
    // Gone since it was scheduled, or not a folder: no events.
    ZR_LOG(scannerLog(), ZR_LOG_DEBUG1,
           L"not scanning \"" << text << L"\" with error " << opened << L": " << zr::systemErrorText(opened));
    return;
  }
  ZrPlatformEventManager* const events = ZrPlatformEventManager::instance();
  events->postEvent(new ZrFolderScannedEvent(text, 0));
  const std::unique_ptr<ZrFsLocalExclusionSet> excluded =
      mask != nullptr ? mask->getLocalExclusionSet(folder) : nullptr;
  // The folder is listed first, then what its entries' queued changes do
  // not cover is handed on.
  struct Listed {
    ZrFsFilePath entry;
    ZrFileStat stat;
    std::wstring fullPath;
  };
  std::vector<Listed> listed;
  int error = 0;
  while (!m_stopped.load() && reader.next(error)) {
    const std::wstring& name = reader.getName();
    const int reason = zr::isFileNameMaskedOut(name);
    if (reason != zr::kNotMaskedOut) {
      ZR_LOG(scanMaskedNameLog(), ZR_LOG_DEBUG2,
             L"excluding \"" << text << L"/" << name << L"\" " << scanMaskedReason(reason));
      continue;
    }
    const ZrFsFilePath entry(folder, name);
    const ZrFileStat& stat = reader.getStatus();
    if (excluded && excluded->isExcluded(entry)) {
      const std::wstring& full = reader.getFullPath();
      if (!stat.isDirectory()) {
        ZR_LOG(scannerLog(), ZR_LOG_INFO, L"excluding file \"" << full << L"\"");
        continue;
      }
      // The synced roots inside an excluded folder are scanned on their own.
      std::vector<ZrFsFilePath> roots;
      m_services->getNestedRoots(entry, roots);
      ZR_LOG(scannerLog(), ZR_LOG_DEBUG2,
             L"excluding \"" << full << L"\" and scheduling " << roots.size() << L" nested roots for scan");
      for (const ZrFsFilePath& root : roots) {
        ZR_LOG(scannerLog(), ZR_LOG_DEBUG2, L"scheduling nested root \"" << root << L"\" for scan");
        schedule(root, true);
      }
      continue;
    }
    listed.push_back({entry, stat, reader.getFullPath()});
  }
  reader.close();
  // A change of an entry still waiting in the watcher's queue reaches the
  // engine after this scan: the entry is left to it. Were the scan to hand
  // it on, a creation and deletion that the queue cancels out would leave
  // the engine a record of a file that is gone.
  const std::unordered_set<std::wstring> queued =
      mask != nullptr ? mask->getQueuedEventPaths(folder, text) : std::unordered_set<std::wstring>();
  for (const Listed& item : listed) {
    if (m_stopped.load()) break;
    // A folder excluded or no longer synced since the scan began: what lies
    // in it is not handed on, only the synced roots inside it are scanned.
    if (m_scanCancelled.load()) {
      const std::wstring key = item.entry.getVirtualPath(m_disks);
      bool cancelled;
      {
        ZR_SCANNER_GUARD(guard);
        cancelled = cancelledInScan(key);
      }
      if (cancelled) {
        std::vector<ZrFsFilePath> roots;
        if (item.stat.isDirectory()) m_services->getNestedRoots(item.entry, roots);
        ZR_LOG(scannerLog(), ZR_LOG_DEBUG1,
               L"not handing on \"" << item.fullPath << L"\": its scan was cancelled; scheduling " << roots.size()
                                    << L" nested roots for scan");
        for (const ZrFsFilePath& root : roots) schedule(root, true);
        continue;
      }
    }
    if (queued.count(item.fullPath) != 0) {
      ZR_LOG(scanEntryLog(), ZR_LOG_DEBUG2, L"dirent \"" << item.entry << L"\" left to its queued change");
      continue;
    }
    ZR_LOG(scanEntryLog(), ZR_LOG_DEBUG2, L"dirent \"" << item.entry << L"\" " << item.stat);
    // An entry that cannot be opened is skipped; the reconciliation asks
    // only where that changes what it does.
    m_reconciliator->reconcileListedEntry(item.entry, item.stat,
                                          [this, &item] { return m_services->canOpenEntry(item.fullPath); });
  }
  m_reconciliator->endOfFolder(folder);
  if (m_stopped.load()) return;
  events->postEvent(new ZrFolderScannedEvent(text, 1));
}

// ---------------------------------------------------------------- audit

void ZrFsScanner::dump(ZrAuditDump& dump) {
  // A copy taken under the guard is written after it.
  struct Copy {
    bool running;
    bool scanScheduled;
    bool queryUnreconcile;
    uint16_t sequence;
    std::vector<std::wstring> due;
    std::vector<std::wstring> list;
    std::wstring statusFolder;
    int64_t statusTime;
  } copy;
  {
    ZR_SCANNER_GUARD(guard);
    copy.running = m_running;
    copy.scanScheduled = m_scanScheduled;
    copy.queryUnreconcile = m_queryUnreconcile;
    copy.sequence = m_sequence;
    for (auto it = m_due.iterate(); !it.atEnd(); it.next()) copy.due.push_back(it.keyText());
    if (!m_due.empty()) {
      for (const auto& [folder, key] : m_list) {
        std::wostringstream text;
        text << folder;
        copy.list.push_back(text.str());
      }
    }
    copy.statusFolder = m_statusFolder;
    copy.statusTime = m_statusTime;
  }
  dump.startElement(L"scanner");
  if (!copy.running) dump.writeAttribute(L"running", 0);
  dump.writeAttribute(L"scan_scheduled", copy.scanScheduled ? 1 : 0);
  dump.writeAttribute(L"query_unreconcile", copy.queryUnreconcile ? 1 : 0);
  if (!copy.due.empty()) {
    dump.startElement(L"scanqueue");
    dump.writeAttribute(L"count", static_cast<uint32_t>(copy.sequence));
    dump.startElement(L"trie");
    for (const std::wstring& key : copy.due) {
      dump.startElement(L"dir");
      dump.writeAttribute(L"path", key);
      dump.endElement();
    }
    dump.endElement();
    dump.startElement(L"queue");
    for (const std::wstring& entry : copy.list) {
      dump.startElement(L"dir");
      dump.writeAttribute(L"path", entry);
      dump.endElement();
    }
    dump.endElement();
    dump.endElement();
  }
  if (copy.statusTime != 0 || !copy.statusFolder.empty()) {
    dump.startElement(L"status");
    dump.writeAttribute(L"dir", copy.statusFolder);
    dump.writeAttribute(L"latest_update", zr::formatTime(copy.statusTime, true, kScannerTimeFormat));
    dump.endElement();
  }
  dump.endElement();
}

#undef ZR_SCANNER_LOG
#undef ZR_SCANNER_GUARD

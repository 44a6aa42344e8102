// The event consolidator: the merge rules on its queue, the adaptive delay
// and the dequeue runs on the project clock, the temporary filter of folders
// just excluded, and the "fs_watch" status.

#include "consolidator/zrfseventconsolidator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "event/zrplatformeventlistener.h"
#include "event/zrplatformevents.h"
#include "fsevent/zrfsevent.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "log/zrlog.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrobserved.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"
#include "text/zrunicode.h"
#include "util/zrclock.h"

ZR_THREADED_SUITE(ZrFsEventConsolidatorTest);

namespace zrfseventconsolidator_test {
namespace {

using Lines = std::vector<std::wstring>;

// The "fs_watch" texts in the order posted.
class WatchStatus : public ZrPlatformEventListener {
 public:
  WatchStatus() { startListening(); }
  ~WatchStatus() override { stopListening(); }
  bool accepts(ZrPlatformEvent* event) override { return dynamic_cast<ZrFileSystemWatchEvent*>(event) != nullptr; }
  void handle(ZrPlatformEvent* event) override {
    const std::wstring text = static_cast<ZrFileSystemWatchEvent*>(event)->m_text;
    observed.update([&] { texts.push_back(text); });
  }
  Lines take(size_t count) {
    Lines taken;
    EXPECT_TRUE(observed.waitFor([&] { return texts.size() >= count; })) << "statuses: " << texts.size();
    observed.update([&] { taken.swap(texts); });
    return taken;
  }

  zrtest::Observed observed;
  Lines texts;
};

class ZrFsEventConsolidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZrThreadTaskManager::getDefault()->start();
    ZrFsCasePolicy::resetForTesting();
    m_root = m_dir.wpath();
    m_disks.onMount(m_root, L"VOL");
    m_pool.setNumThreads(1);
    m_pool.start();
    ::mkdir(m_dir.path("dir").c_str(), 0700);
    std::ofstream(m_dir.path("file")) << "x";
  }
  void TearDown() override {
    m_consolidator.reset();
    m_pool.stop();
    ZrFsCasePolicy::resetForTesting();
  }

  ZrFsEventConsolidator& consolidator() {
    if (!m_consolidator) {
      m_consolidator = std::make_unique<ZrFsEventConsolidator>(
          nullptr, &m_pool,
          [this](const ZrFsEvent& event, ZrFsWatcherListener*, ZrFsEventConsolidator&) {
            const std::wstring line = shorten(event);
            m_delivered.update([&] { m_lines.push_back(line); });
          },
          &m_disks,
          [this](const std::wstring& fullPath) {
            using Known = ZrFsEventConsolidator::Known;
            const std::wstring path = stripRoot(fullPath);
            if (m_knownFolders.count(path) != 0) return Known::kFolder;
            return m_known.count(path) != 0 ? Known::kFile : Known::kNothing;
          });
    }
    return *m_consolidator;
  }
  // An event of kind flags between paths relative to the volume, made now.
  void enqueue(uint8_t flags, const std::wstring& src, const std::wstring& dst) {
    consolidator().enqueue(
        std::make_unique<ZrFsEvent>(flags, src.empty() ? src : full(src), dst.empty() ? dst : full(dst)));
  }
  void add(const std::wstring& dst) { enqueue(ZrFsEvent::kAdd, L"", dst); }
  std::wstring full(const std::wstring& rel) const { return m_root + L"/" + rel; }
  // The printed event without the volume's path.
  std::wstring shorten(const ZrFsEvent& event) const {
    std::wostringstream os;
    os << event;
    return stripRoot(os.str());
  }
  std::wstring stripRoot(std::wstring text) const {
    const std::wstring prefix = m_root + L"/";
    for (size_t at; (at = text.find(prefix)) != std::wstring::npos;) text.erase(at, prefix.size());
    return text;
  }
  Lines queued() {
    Lines lines;
    for (const std::wstring& line : consolidator().queuedEvents()) lines.push_back(stripRoot(line));
    return lines;
  }
  void advance(int64_t millis) { m_clock.advance(std::chrono::milliseconds(millis)); }
  // Waits until count events were delivered and the consolidator is idle.
  Lines delivered(size_t count) {
    EXPECT_TRUE(m_delivered.waitFor([&] { return m_lines.size() >= count; })) << "delivered: " << m_lines.size();
    EXPECT_TRUE(m_delivered.waitUntil([&] { return !consolidator().isScheduled(); }));
    Lines lines;
    m_delivered.update([&] { lines.swap(m_lines); });
    return lines;
  }

  ZrManualClock m_clock;
  ZrClock::ScopedOverride m_useClock{m_clock};
  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  ZrFsDiskManager m_disks{m_probe};
  std::wstring m_root;
  ZrThreadTaskManager m_pool{L"fs"};
  zrtest::Observed m_delivered;
  Lines m_lines;
  std::unique_ptr<ZrFsEventConsolidator> m_consolidator;
  // The paths (relative to the volume) the engine holds a record of: a
  // file's, or a folder's.
  std::set<std::wstring> m_known;
  std::set<std::wstring> m_knownFolders;
};

constexpr uint8_t kEditData = ZrFsEvent::kEdit | ZrFsEvent::kData;
constexpr uint8_t kDelete = ZrFsEvent::kDelete;
constexpr uint8_t kAdd = ZrFsEvent::kAdd;
constexpr uint8_t kMove = ZrFsEvent::kMove;
constexpr uint8_t kMoveData = ZrFsEvent::kMove | ZrFsEvent::kData;

// Each sequence of events leaves the queue shown (oldest first). "file" is
// a file on disk, "dir" a folder. A case may name a path the engine holds a
// record of: a scan can hand a new file to the engine while the watcher's
// add of it still waits here, and a delete or move of it must then go on;
// or a folder the engine holds a record of.
TEST_F(ZrFsEventConsolidatorTest, TheRulesMergeTheQueue) {
  struct Event {
    uint8_t flags;
    const wchar_t* src;
    const wchar_t* dst;
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    Lines queue;
    const wchar_t* known = nullptr;
    const wchar_t* knownFolder = nullptr;
  } cases[] = {
      {"add then delete is nothing", {{kAdd, L"", L"a/x"}, {kDelete, L"a/x", L""}}, {}},
      {"add then edit is one add with data", {{kAdd, L"", L"a/x"}, {kEditData, L"", L"a/x"}}, {L"add|data \"a/x\""}},
      {"delete then add of a file is an add with data",
       {{kDelete, L"file", L""}, {kAdd, L"", L"file"}},
       {L"add|data \"file\""}},
      {"a recorded folder replaced by a file stays a delete and an add, the file's move after them",
       {{kDelete, L"file/a", L""}, {kDelete, L"file", L""}, {kAdd, L"", L"file"}, {kMove, L"file", L"y"}},
       {L"delete \"file\"", L"move \"file\" \"y\""},
       nullptr,
       L"file"},
      {"delete then add of a folder stay both",
       {{kDelete, L"dir", L""}, {kAdd, L"", L"dir"}},
       {L"delete \"dir\"", L"add \"dir\""}},
      {"a folder made where an item moved to was deleted stays after the delete, the move before both",
       {{kMove, L"x", L"dir"}, {kEditData, L"", L"u"}, {kDelete, L"dir", L""}, {kAdd, L"", L"dir"}},
       {L"move \"x\" \"dir\"", L"edit|data \"u\"", L"delete \"dir\"", L"add \"dir\""}},
      {"delete and add of one name in two folders is a move with data",
       {{kDelete, L"p/x", L""}, {kAdd, L"", L"q/x"}},
       {L"move|data \"p/x\" \"q/x\""}},
      {"a delete and an add of its name where the engine holds a record (a save through a temporary name) stay apart",
       {{kDelete, L"p/x", L""}, {kAdd, L"", L"q/x"}},
       {L"delete \"p/x\"", L"add \"q/x\""},
       L"q/x"},
      {"or where a new file is renamed over the recorded one",
       {{kDelete, L"p/x", L""}, {kAdd, L"", L"q/x.new"}, {kMove, L"q/x.new", L"q/x"}},
       {L"delete \"p/x\"", L"add \"q/x\""},
       L"q/x"},
      {"or where a queued move brings a record",
       {{kMove, L"r", L"q"}, {kDelete, L"p/x", L""}, {kAdd, L"", L"q/x"}},
       {L"move \"r\" \"q\"", L"delete \"p/x\"", L"add \"q/x\""},
       L"r/x",
       L"r"},
      {"a delete and an add of its name elsewhere stay apart across a move of the folder above the delete",
       {{kDelete, L"p/x", L""}, {kMove, L"p", L"r"}, {kAdd, L"", L"q/x"}},
       {L"delete \"p/x\"", L"move \"p\" \"r\"", L"add \"q/x\""}},
      {"or across a folder moved onto the folder above the delete",
       {{kDelete, L"p/x", L""}, {kMove, L"r", L"p"}, {kAdd, L"", L"q/x"}},
       {L"delete \"p/x\"", L"move \"r\" \"p\"", L"add \"q/x\""}},
      {"a save through a temporary file is one edit",
       {{kAdd, L"", L"a/doc.tmp"},
        {kEditData, L"", L"a/doc.tmp"},
        {kDelete, L"a/doc", L""},
        {kMove, L"a/doc.tmp", L"a/doc"}},
       {L"edit|data \"a/doc\""}},
      {"a save by renaming a temporary file over the old one is one add with data",
       {{kAdd, L"", L"a/doc.tmp"}, {kEditData, L"", L"a/doc.tmp"}, {kMove, L"a/doc.tmp", L"a/doc"}},
       {L"add|data \"a/doc\""}},
      {"move then move on is one move", {{kMove, L"x", L"y"}, {kMove, L"y", L"z"}}, {L"move \"x\" \"z\""}},
      {"move and back is nothing", {{kMove, L"x", L"y"}, {kMove, L"y", L"x"}}, {}},
      {"move and back with a change is an edit", {{kMoveData, L"x", L"y"}, {kMove, L"y", L"x"}}, {L"edit|data \"x\""}},
      {"move then delete of the new name is a delete of the old",
       {{kMove, L"x", L"y"}, {kDelete, L"y", L""}},
       {L"delete \"x\""}},
      {"move, another event, delete of the new name stay",
       {{kMove, L"x", L"y"}, {kAdd, L"", L"u"}, {kDelete, L"y", L""}},
       {L"move \"x\" \"y\"", L"add \"u\"", L"delete \"y\""}},
      {"delete then a move onto it is an edit and a delete",
       {{kDelete, L"x", L""}, {kMove, L"y", L"x"}},
       {L"edit|data \"x\"", L"delete \"y\""}},
      // Taken to the later event's place, the merged move would pass the
      // rename of the folder it left and name a source gone by then; the
      // delete of that source, made of the merge with the delete of the
      // name it took, would reach the engine after the rename and be lost.
      {"a move onto a deleted name, merged with a later edit, stays before the rename of the folder it left",
       {{kDelete, L"x", L""},
        {kEditData, L"", L"y/a"},
        {kMove, L"y/a", L"x"},
        {kMove, L"y", L"z"},
        {kEditData, L"", L"x"}},
       {L"delete \"x\"", L"move|data \"y/a\" \"x\"", L"move \"y\" \"z\"", L"edit|data \"x\""}},
      {"or a later move on",
       {{kMove, L"y/a", L"x"}, {kMove, L"y", L"z"}, {kMove, L"x", L"w"}},
       {L"move \"y/a\" \"x\"", L"move \"y\" \"z\"", L"move \"x\" \"w\""}},
      // A file renamed away, another edited and moved to the name it left,
      // then the first edited: taken to the edit's place, the rename would
      // pass the move onto its old name, and the next edit would join the
      // two into a move of the second file's record onto the first file;
      // the engine would never hear of the change at the old name.
      {"a rename merged with a later edit stays before a move onto the name it left",
       {{kMove, L"b/x", L"b/r"},
        {kEditData, L"", L"c/x"},
        {kMove, L"c/x", L"b/x"},
        {kEditData, L"", L"b/r"},
        {kEditData, L"", L"b/r"}},
       {L"move \"b/x\" \"b/r\"", L"move|data \"c/x\" \"b/x\"", L"edit|data \"b/r\""}},
      {"or a later move on",
       {{kMove, L"b/x", L"b/r"}, {kEditData, L"", L"c/x"}, {kMove, L"c/x", L"b/x"}, {kMove, L"b/r", L"z"}},
       {L"move \"b/x\" \"b/r\"", L"move|data \"c/x\" \"b/x\"", L"move \"b/r\" \"z\""}},
      {"a folder's move merged with a later change of it stays before an item made inside it",
       {{kMove, L"x", L"d"}, {kAdd, L"", L"d/f"}, {kEditData, L"", L"d"}},
       {L"move \"x\" \"d\"", L"add \"d/f\"", L"edit|data \"d\""}},
      {"a delete and an add of its name elsewhere stay apart across a new item at the deleted name",
       {{kDelete, L"p/x", L""}, {kAdd, L"", L"p/x"}, {kAdd, L"", L"q/x"}},
       {L"delete \"p/x\"", L"add \"p/x\"", L"add \"q/x\""}},
      {"move then add of the old name is an edit and an add",
       {{kMove, L"x", L"y"}, {kAdd, L"", L"x"}},
       {L"edit|data \"x\"", L"add|data \"y\""}},
      {"two files swapped by name through a third is an edit of each",
       {{kMove, L"x", L"x.tmp"}, {kMove, L"file", L"x"}, {kMove, L"x.tmp", L"file"}},
       {L"edit|data \"x\"", L"add|data \"file\""}},
      {"two folders swapped so are a delete and an add of one of them",
       {{kMove, L"x", L"x.tmp"}, {kMove, L"dir", L"x"}, {kMove, L"x.tmp", L"dir"}},
       {L"delete \"dir\"", L"edit|data \"x\"", L"add \"dir\""}},
      {"move away then a move in is a delete, an edit and an add",
       {{kMove, L"x", L"z"}, {kMove, L"y", L"x"}},
       {L"delete \"y\"", L"edit|data \"x\"", L"add \"z\""}},
      {"or stay three moves when the moved-away name moved on since",
       {{kMove, L"a/x", L"x"}, {kMove, L"x", L"y"}, {kMove, L"b/x", L"a/x"}},
       {L"move \"a/x\" \"x\"", L"move \"x\" \"y\"", L"move \"b/x\" \"a/x\""},
       L"x"},
      // Merged, the file would take the folder's record and both lose
      // theirs.
      {"a recorded folder moved away and a file moved to its name stay two moves",
       {{kMove, L"file", L"z"}, {kMove, L"y", L"file"}},
       {L"move \"file\" \"z\"", L"move \"y\" \"file\""},
       nullptr,
       L"file"},
      {"a recorded file moved away and a folder moved to its name stay two moves",
       {{kMove, L"dir", L"z"}, {kMove, L"y", L"dir"}},
       {L"move \"dir\" \"z\"", L"move \"y\" \"dir\""},
       L"dir"},
      {"a recorded folder and file swapped by name through a third stay three moves",
       {{kMove, L"file", L"t"}, {kMove, L"dir", L"file"}, {kMove, L"t", L"dir"}},
       {L"move \"file\" \"t\"", L"move \"dir\" \"file\"", L"move \"t\" \"dir\""},
       L"dir",
       L"file"},
      {"or with a change of the last one's new name after them",
       {{kMove, L"file", L"t"}, {kMove, L"dir", L"file"}, {kMove, L"t", L"dir"}, {kEditData, L"", L"dir"}},
       {L"move \"file\" \"t\"", L"move \"dir\" \"file\"", L"move|data \"t\" \"dir\""},
       L"dir",
       L"file"},
      {"a folder moved is one move, its files' changes inside it stay after it",
       {{kMove, L"a", L"b"}, {kEditData, L"", L"b/f"}},
       {L"move \"a\" \"b\"", L"edit|data \"b/f\""}},
      {"a folder moved twice with a delete inside between stays in order",
       {{kMove, L"a", L"b"}, {kDelete, L"b/f", L""}, {kMove, L"b", L"c"}},
       {L"move \"a\" \"b\"", L"delete \"b/f\"", L"move \"b\" \"c\""}},
      // Handed on in the order made, the move into the folder would name a
      // destination gone by then.
      {"a file moved into a new folder renamed at once is an add of the folder and a move into it",
       {{kAdd, L"", L"new"}, {kMove, L"f", L"new/f"}, {kMove, L"new", L"filed"}},
       {L"add \"filed\"", L"move \"f\" \"filed/f\""}},
      {"a move into a folder, or inside it, goes out after the folder's move, into its new place",
       {{kMoveData, L"x", L"a/x"}, {kMove, L"a/y", L"a/z"}, {kMove, L"a", L"b"}},
       {L"move \"a\" \"b\"", L"move|data \"x\" \"b/x\"", L"move \"b/y\" \"b/z\""}},
      {"a move into a folder stays before the folder's move when an event since names its source",
       {{kMove, L"p/x", L"a/x"}, {kMove, L"p", L"r"}, {kMove, L"a", L"b"}},
       {L"move \"p/x\" \"a/x\"", L"move \"p\" \"r\"", L"move \"a\" \"b\""}},
      {"add of a folder then of its content is the folder", {{kAdd, L"", L"x"}, {kAdd, L"", L"x/a"}}, {L"add \"x\""}},
      // Made, filled by a move and renamed before its watch came: the
      // delete of the file's old name must not reach the engine alone.
      {"a file moved into a folder made and renamed at once is a move after the folder's add",
       {{kAdd, L"", L"new"}, {kDelete, L"a/x", L""}, {kMove, L"new", L"filed"}, {kAdd, L"", L"filed/x"}},
       {L"add \"filed\"", L"move|data \"a/x\" \"filed/x\""}},
      // The folder's listing found the file before the delete of its old
      // name came (the folder renamed by the time the file was looked at).
      {"a known file moved into a folder made and renamed at once, listed before its delete, is a move after the "
       "folder's add",
       {{kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}, {kDelete, L"a/x", L""}, {kMove, L"new", L"filed"}},
       {L"add \"filed\"", L"move|data \"a/x\" \"filed/x\""},
       L"a/x"},
      {"or renamed before the delete came",
       {{kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}, {kMove, L"new", L"filed"}, {kDelete, L"a/x", L""}},
       {L"add \"filed\"", L"move|data \"a/x\" \"filed/x\""},
       L"a/x"},
      // The folder's add went out alone before the rest came (and was
      // dropped, the folder renamed by then): the engine takes its move for
      // the add.
      {"a file moved into a folder made and renamed at once is a move after the folder's move when the folder's "
       "add went out before",
       {{kDelete, L"a/x", L""}, {kMove, L"new", L"filed"}, {kAdd, L"", L"filed/x"}},
       {L"move \"new\" \"filed\"", L"move|data \"a/x\" \"filed/x\""},
       L"a/x"},
      // Paired, the move would go out after the folder's, naming the file
      // where it no longer is, and the engine would drop it.
      {"nor when a folder above the deleted file moved since",
       {{kDelete, L"a/x", L""}, {kMove, L"new", L"filed"}, {kMove, L"a", L"filed/a"}, {kAdd, L"", L"filed/x"}},
       {L"delete \"a/x\"", L"move \"new\" \"filed\"", L"move \"a\" \"filed/a\"", L"add \"filed/x\""},
       L"a/x",
       L"a"},
      {"but not when the engine knows the folder moved",
       {{kDelete, L"a/x", L""}, {kMove, L"new", L"filed"}, {kAdd, L"", L"filed/x"}},
       {L"delete \"a/x\"", L"move \"new\" \"filed\"", L"add \"filed/x\""},
       L"a/x",
       L"new"},
      {"a delete of a path the engine does not know stays apart from the folder's add",
       {{kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}, {kDelete, L"a/x", L""}},
       {L"add \"new\"", L"delete \"a/x\""}},
      {"or of a folder it knows",
       {{kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}, {kDelete, L"a/x", L""}},
       {L"add \"new\"", L"delete \"a/x\""},
       nullptr,
       L"a/x"},
      {"a delete stays apart from the folder's add when an event since names the deleted path",
       {{kAdd, L"", L"new"},
        {kDelete, L"x", L""},
        {kAdd, L"", L"x"},
        {kMove, L"new", L"filed"},
        {kAdd, L"", L"filed/x"}},
       {L"delete \"x\"", L"add \"x\"", L"add \"filed\""}},
      {"or a folder above it",
       {{kDelete, L"a/x", L""}, {kMove, L"a", L"b"}, {kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}},
       {L"delete \"a/x\"", L"move \"a\" \"b\"", L"add \"new\""}},
      // A scan took the file up before the folder's listing came: it is a
      // file of its own, and its move on is its own too.
      {"a delete stays apart from the folder's add when the engine knows the file listed",
       {{kDelete, L"a/x", L""}, {kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}, {kMove, L"new/x", L"y"}},
       {L"delete \"a/x\"", L"add \"new\"", L"move \"new/x\" \"y\""},
       L"new/x"},
      {"a delete of another name stays apart from the folder's add",
       {{kDelete, L"a/y", L""}, {kAdd, L"", L"new"}, {kAdd, L"", L"new/x"}},
       {L"delete \"a/y\"", L"add \"new\""}},
      {"delete of a folder swallows earlier deletes inside",
       {{kDelete, L"x/a", L""}, {kDelete, L"x/b", L""}, {kDelete, L"x", L""}},
       {L"delete \"x\""}},
      {"nor deletes or changes inside a folder moved out of it since",
       {{kDelete, L"x/d/a", L""},
        {kEditData, L"", L"x/d/b"},
        {kDelete, L"x/c", L""},
        {kMove, L"x/d", L"y/d"},
        {kDelete, L"x", L""}},
       {L"delete \"x/d/a\"", L"edit|data \"x/d/b\"", L"delete \"x/c\"", L"move \"x/d\" \"y/d\"", L"delete \"x\""}},
      {"edit, then delete of its folder is the delete",
       {{kEditData, L"", L"x/a"}, {kDelete, L"x", L""}},
       {L"delete \"x\""}},
      {"a change under a folder just deleted stays after it",
       {{kDelete, L"x", L""}, {kEditData, L"", L"x/a"}},
       {L"delete \"x\"", L"edit|data \"x/a\""}},
      {"a name that only begins like a folder is not inside it",
       {{kAdd, L"", L"x"}, {kDelete, L"xy", L""}},
       {L"add \"x\"", L"delete \"xy\""}},
      {"add then delete of a known path is the delete",
       {{kAdd, L"", L"a/x"}, {kDelete, L"a/x", L""}},
       {L"delete \"a/x\""},
       L"a/x"},
      {"add then move of a known path is the move",
       {{kAdd, L"", L"a/x"}, {kMove, L"a/x", L"a/y"}},
       {L"move \"a/x\" \"a/y\""},
       L"a/x"},
      {"add, edit and move of a known path is the move with data",
       {{kAdd, L"", L"a/x"}, {kEditData, L"", L"a/x"}, {kMove, L"a/x", L"b/x"}},
       {L"move|data \"a/x\" \"b/x\""},
       L"a/x"},
      {"a known file moved and its new name edited still takes in an older add of the file",
       {{kAdd, L"", L"x"},
        {kEditData, L"", L"x"},
        {kAdd, L"", L"a"},
        {kMove, L"a/c", L"x"},
        {kMove, L"x", L"y"},
        {kEditData, L"", L"y"}},
       {L"add \"a\"", L"move|data \"x\" \"y\""},
       L"x"},
      {"a folder's add keeps the delete of a known file in it",
       {{kAdd, L"", L"a"}, {kDelete, L"a/x", L""}},
       {L"add \"a\"", L"delete \"a/x\""},
       L"a/x"},
      {"a folder's add keeps the move of a known file out of it",
       {{kAdd, L"", L"a"}, {kMove, L"a/x", L"b/x"}},
       {L"add \"a\"", L"move \"a/x\" \"b/x\""},
       L"a/x"},
      {"a folder's add keeps the delete of a known file moved in it and deleted",
       {{kAdd, L"", L"a"}, {kMove, L"a/x", L"a/y"}, {kDelete, L"a/y", L""}},
       {L"add \"a\"", L"delete \"a/x\""},
       L"a/x"},
      {"a folder's add keeps the move of a known file moved on out of it",
       {{kAdd, L"", L"a"}, {kMove, L"a/x", L"b/x"}, {kMove, L"b/x", L"b/y"}},
       {L"add \"a\"", L"move \"a/x\" \"b/y\""},
       L"a/x"},
      {"beside a known path, an add and delete of another still cancel",
       {{kAdd, L"", L"a/x"}, {kAdd, L"", L"a/z"}, {kDelete, L"a/z", L""}},
       {L"add \"a/x\""},
       L"a/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_consolidator.reset();
    m_known.clear();
    m_knownFolders.clear();
    if (c.known != nullptr) m_known.insert(c.known);
    if (c.knownFolder != nullptr) m_knownFolders.insert(c.knownFolder);
    for (const Event& e : c.events) enqueue(e.flags, e.src, e.dst);
    EXPECT_EQ(queued(), c.queue);
  }
}

// A file saved through a temporary name in a folder whose rename still
// waits here shows as the add of a name the engine does not know yet: it
// knows the file under the folder's old name until the rename reaches it.
// Taken for a new file, the add and the file's move on would become the
// add of the new name alone, and the engine's record of the file would
// stay at the old name with nothing there, the file kept on every other
// computer. The move goes on, after the folder's.
TEST_F(ZrFsEventConsolidatorTest, AFileAddedInAFolderMovedBeforeIsTheEnginesOnceTheFolderMoves) {
  m_known = {L"c/f"};
  m_knownFolders = {L"c"};
  enqueue(kMove, L"c", L"h");
  enqueue(kAdd, L"", L"h/f");
  enqueue(kMove, L"h/f", L"h/g");
  EXPECT_EQ(queued(), (Lines{L"move \"c\" \"h\"", L"move \"h/f\" \"h/g\""}));
  // Beside the folder moved, a new file's add and move still merge.
  enqueue(kAdd, L"", L"x/n");
  enqueue(kMove, L"x/n", L"x/m");
  EXPECT_EQ(queued().back(), L"add \"x/m\"");
}

// A file renamed over another the engine holds a record of (an editor's
// save, a file put in another's place) is an edit of the file replaced:
// merged into a later move on or delete of the name, the engine would hear
// of the moved file alone, and its record of the replaced one would stay
// at a name that holds nothing, the file kept on every other computer.
// The move onto the name stays apart, also when its folder moves.
TEST_F(ZrFsEventConsolidatorTest, AFileRenamedOverARecordedOneStaysApartFromItsNamesMoveOrDelete) {
  const struct {
    const char* name;
    std::vector<std::tuple<uint8_t, const wchar_t*, const wchar_t*>> events;
    Lines queue;
  } cases[] = {
      {"moved on",
       {{kMove, L"a/x", L"c/y"}, {kMove, L"c/y", L"d/y"}},
       {L"move \"a/x\" \"c/y\"", L"move \"c/y\" \"d/y\""}},
      {"deleted", {{kMove, L"a/x", L"c/y"}, {kDelete, L"c/y", L""}}, {L"move \"a/x\" \"c/y\"", L"delete \"c/y\""}},
      {"merged with the move before it, then moved on",
       {{kMove, L"a/x", L"a/z"}, {kMove, L"a/z", L"c/y"}, {kMove, L"c/y", L"d/y"}},
       {L"move \"a/x\" \"c/y\"", L"move \"c/y\" \"d/y\""}},
      {"edited and moved on after its folder's move",
       {{kMove, L"a/x", L"c/y"}, {kMove, L"c", L"h"}, {kEditData, L"", L"h/y"}, {kMove, L"h/y", L"m/y"}},
       {L"move \"c\" \"h\"", L"move|data \"a/x\" \"h/y\"", L"move \"h/y\" \"m/y\""}},
      // The engine knows the name by its folder's old one until the
      // folder's move reaches it.
      {"moved on in a folder whose move waits",
       {{kMove, L"c", L"h"}, {kMove, L"a/x", L"h/y"}, {kMove, L"h/y", L"h/z"}},
       {L"move \"c\" \"h\"", L"move \"a/x\" \"h/y\"", L"move \"h/y\" \"h/z\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_consolidator.reset();
    m_known = {L"a/x", L"c/y"};
    m_knownFolders = {L"c"};
    for (const auto& [flags, src, dst] : c.events) enqueue(flags, src, dst);
    EXPECT_EQ(queued(), c.queue);
  }
  // A move onto a name the engine holds nothing at still merges.
  m_consolidator.reset();
  m_known = {L"a/x"};
  enqueue(kMove, L"a/x", L"c/y");
  enqueue(kMove, L"c/y", L"d/y");
  EXPECT_EQ(queued(), Lines{L"move \"a/x\" \"d/y\""});
  // Nor does a folder's waiting move lend the name a record its file left
  // before it.
  m_consolidator.reset();
  m_known = {L"a/x", L"c/y"};
  m_knownFolders = {L"c"};
  enqueue(kMove, L"c/y", L"e/y");
  enqueue(kMove, L"c", L"h");
  enqueue(kMove, L"a/x", L"h/y");
  enqueue(kMove, L"h/y", L"h/z");
  EXPECT_EQ(queued(), (Lines{L"move \"c/y\" \"e/y\"", L"move \"c\" \"h\"", L"move \"a/x\" \"h/z\""}));
}

// The fault: a scan took up a new folder's file while the watcher's adds
// of the folder and the file still waited here, and the delete of a known
// file of that name elsewhere was then paired with the file into a move
// onto it; merged with the file's own move on, the engine heard of neither
// file's fate, and its record of the file stayed at a name that held
// nothing.
TEST_F(ZrFsEventConsolidatorTest, ADeleteIsNotPairedWithAFileTheEngineTookUpSinceItsFoldersAdd) {
  m_known = {L"a/x"};
  add(L"new");
  add(L"new/x");
  m_known.insert(L"new/x");
  enqueue(kDelete, L"a/x", L"");
  enqueue(kMove, L"new/x", L"y");
  EXPECT_EQ(queued(), (Lines{L"add \"new\"", L"delete \"a/x\"", L"move \"new/x\" \"y\""}));
}

// What a delete of a known path leaves in the queue goes out to the engine.
TEST_F(ZrFsEventConsolidatorTest, ADeleteOfAKnownPathReachesTheEngine) {
  m_known = {L"a/x"};
  add(L"a/x");
  enqueue(kDelete, L"a/x", L"");
  advance(ZrFsEventConsolidator::kMaxThreshold + 1);
  EXPECT_EQ(delivered(1), Lines{L"delete \"a/x\""});
}

// A new event is compared with the newest twelve queued events only.
TEST_F(ZrFsEventConsolidatorTest, ANewEventMeetsTwelveQueuedEventsAtMost) {
  for (const int unrelated : {11, 12}) {
    SCOPED_TRACE(unrelated);
    m_consolidator.reset();
    add(L"x");
    for (int i = 0; i < unrelated; ++i) add(L"other-" + std::to_wstring(i));
    enqueue(kDelete, L"x", L"");
    // With 11 between them the delete meets the add and both go; with 12 it
    // does not reach it.
    EXPECT_EQ(queued().size(), unrelated == 11 ? 11u : 14u);
  }
}

// A folder renamed, and too many events later for the two to meet,
// replaced by a file that is deleted in turn: the engine knows the folder
// by its old name until the rename reaches it. Cancelled with the file's
// add, the folder's delete (which took in those of its items) would be
// lost, and the records of the folder and its items would stay for good.
// The same for a renamed file saved by a delete and an add, then deleted.
TEST_F(ZrFsEventConsolidatorTest, AnItemMovedFarBackStaysDeletedWhenWhatReplacedItGoes) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    m_consolidator.reset();
    enqueue(kMove, L"a", L"file");
    for (int i = 0; i < 12; ++i) add(L"other-" + std::to_wstring(i));
    if (folder) enqueue(kDelete, L"file/y", L"");
    enqueue(kDelete, L"file", L"");
    add(L"file");
    enqueue(kDelete, L"file", L"");
    const Lines lines = queued();
    EXPECT_EQ(lines.size(), 14u);
    if (lines.empty()) continue;
    EXPECT_EQ(lines.front(), L"move \"a\" \"file\"");
    EXPECT_EQ(lines.back(), L"delete|data \"file\"");
  }
}

// A folder a listing found moved by its file id takes along the changes
// queued in it from before it left; the queued delete of its old place (the
// move's source side) and what came there after it stay where they are.
TEST_F(ZrFsEventConsolidatorTest, AFoundMoveTakesTheChangesQueuedBeforeItLeft) {
  enqueue(kEditData, L"", L"c/d/x");
  enqueue(kMove, L"c/d/y", L"b/z");
  enqueue(kDelete, L"c/d", L"");
  enqueue(kAdd, L"", L"c/d/n");
  const Lines before = queued();
  consolidator().followFoundMove(full(L"c/d"), full(L"f/d"));
  EXPECT_EQ((Lines{L"edit|data \"f/d/x\"", L"move \"f/d/y\" \"b/z\"", L"delete \"c/d\"", L"add \"c/d/n\""}), queued())
      << "before: " << ::testing::PrintToString(before);
  // A move of a name that only begins like the folder's is not of it.
  enqueue(kEditData, L"", L"e/dd");
  enqueue(kDelete, L"e/d", L"");
  consolidator().followFoundMove(full(L"e/d"), full(L"g/d"));
  const Lines after = queued();
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(L"edit|data \"e/dd\"", after[4]);
}

// With no delete or move of its old place queued, the item left before
// everything queued (the engine was not running): what is queued there is
// of what came to the place since, and stays.
TEST_F(ZrFsEventConsolidatorTest, AFoundMoveLeavesWhatCameAfterItLeft) {
  enqueue(kAdd, L"", L"c/d");
  enqueue(kEditData, L"", L"c/d/x");
  enqueue(kMove, L"c/d/y", L"b/z");
  const Lines before = queued();
  consolidator().followFoundMove(full(L"c/d"), full(L"f/d"));
  EXPECT_EQ(before, queued());
}

TEST_F(ZrFsEventConsolidatorTest, TheDelayFollowsTheGapsBetweenEvents) {
  std::vector<int64_t> thresholds;
  for (int i = 0; i < 8; ++i) {
    add(L"f" + std::to_wstring(i));
    thresholds.push_back(consolidator().threshold());
    advance(100);
  }
  EXPECT_EQ(thresholds, (std::vector<int64_t>{500, 750, 1000, 1250, 1500, 1750, 2000, 2000}));
  advance(2900);  // a gap between one and two thresholds halves it
  add(L"g");
  EXPECT_EQ(consolidator().threshold(), 1000);
  advance(2001);  // more than twice resets it
  add(L"h");
  EXPECT_EQ(consolidator().threshold(), 500);
}

// Events wait the threshold after their time (which a rule may move on),
// then go out oldest first, fifteen per dequeue run.
TEST_F(ZrFsEventConsolidatorTest, EventsGoOutAfterTheDelayFifteenPerRun) {
  zrtest::LogCapture log(zrGetLogger(L"fs.event.consolidator"), ZR_LOG_DEBUG2);
  add(L"x");
  advance(300);
  add(L"x/a");  // merged into the add of x, which now waits from here
  EXPECT_EQ(consolidator().threshold(), 750);
  advance(200);  // the first run finds nothing old enough and waits again
  EXPECT_TRUE(m_delivered.waitUntil(
      [&] { return zrtest::anyLineContains(log.lines(), L"scheduling dequeue with a delay of 550 msec"); }));
  advance(550);
  EXPECT_EQ(delivered(1), Lines{L"add \"x\""});

  advance(5000);
  Lines expected;
  for (int i = 0; i < 40; ++i) {
    add(L"n" + std::to_wstring(i));
    expected.push_back(L"add \"n" + std::to_wstring(i) + L"\"");
  }
  log.clear();
  advance(2000);
  EXPECT_EQ(delivered(40), expected);
  std::vector<int> runs{0};
  for (const std::wstring& line : log.messages()) {
    if (line.find(L"sending consolidated event") != std::wstring::npos) ++runs.back();
    if (line.find(L"scheduling dequeue with a delay of 0 msec") != std::wstring::npos) runs.push_back(0);
  }
  EXPECT_EQ(runs, (std::vector<int>{15, 15, 10}));
}

// A folder excluded at T hides the queued changes below it made before T;
// a move out of it goes on as an add of its destination.
TEST_F(ZrFsEventConsolidatorTest, AFolderJustExcludedHidesItsOlderEvents) {
  add(L"d/f");
  enqueue(kMove, L"d/h", L"e/g");
  advance(10);
  consolidator().addTempFilter(ZrFsFilePath(full(L"d"), &m_disks));
  consolidator().addTempFilter(ZrFsFilePath(full(L"other"), &m_disks));  // the same millisecond
  advance(10);
  add(L"d/g");
  enqueue(kDelete, L"other/x", L"");
  advance(3000);
  EXPECT_EQ(delivered(3), (Lines{L"add \"e/g\"", L"add \"d/g\"", L"delete \"other/x\""}));
}

TEST_F(ZrFsEventConsolidatorTest, TheFolderBeingWorkedOnIsPublished) {
  WatchStatus status;
  add(L"docs/a.txt");
  EXPECT_EQ(status.take(1), Lines{L"docs"});
  advance(100);
  add(L"music/b.mp3");  // within 256 ms: not published
  advance(300);
  add(L"music/c.mp3");
  EXPECT_EQ(status.take(1), Lines{L"music"});
  advance(300);
  add(L"music/d.mp3");  // the same folder: not published again
  advance(3000);
  delivered(4);
  EXPECT_EQ(status.take(1), Lines{L""});
  status.observed.update([&] { EXPECT_TRUE(status.texts.empty()); });
}

// Deleting the consolidator from within its route (its volume removed while
// an event is delivered) goes through release: the run that is going ends
// without waiting for itself, no run follows it, and the consolidator is
// deleted after it.
TEST_F(ZrFsEventConsolidatorTest, ReleasedFromItsOwnRoute) {
  std::unique_ptr<ZrFsEventConsolidator> owned;
  std::atomic<int> calls{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  owned = std::make_unique<ZrFsEventConsolidator>(
      nullptr, &m_pool,
      [&, token = std::move(token)](const ZrFsEvent&, ZrFsWatcherListener*, ZrFsEventConsolidator&) {
        ++calls;
        if (owned) ZrFsEventConsolidator::release(std::move(owned));
      },
      &m_disks);
  for (int i = 0; i < 20; ++i) owned->enqueue(std::make_unique<ZrFsEvent>(kAdd, L"", full(L"n" + std::to_wstring(i))));
  advance(3000);
  // stop runs what is due (the run, then the deletion) and joins the worker.
  EXPECT_TRUE(zrtest::waitUntil([&] { return calls.load() > 0; }));
  m_pool.stop();
  EXPECT_EQ(calls.load(), 15);
  EXPECT_EQ(owned, nullptr);
  EXPECT_TRUE(held.expired());
}

// Released while no run is going (its volume dropped after the "fs" pool
// stopped, or on a pool never started), the consolidator goes at once with
// the run it had posted: a deletion posted to that pool would never run.
TEST_F(ZrFsEventConsolidatorTest, ReleasedOnAStoppedPoolGoesAtOnce) {
  m_pool.stop();
  std::atomic<int> calls{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  auto owned = std::make_unique<ZrFsEventConsolidator>(
      nullptr, &m_pool,
      [&calls, token = std::move(token)](const ZrFsEvent&, ZrFsWatcherListener*, ZrFsEventConsolidator&) { ++calls; },
      &m_disks);
  // Old enough to be due: its dequeue run waits in the stopped pool.
  auto event = std::make_unique<ZrFsEvent>(kAdd, L"", full(L"file"));
  event->time -= 2 * ZrFsEventConsolidator::kMaxThreshold;
  owned->enqueue(std::move(event));
  ASSERT_TRUE(owned->isScheduled());
  ZrFsEventConsolidator::release(std::move(owned));
  EXPECT_TRUE(held.expired());
  // The posted run went with it: the pool started again runs nothing.
  m_pool.start();
  m_pool.stop();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zrfseventconsolidator_test

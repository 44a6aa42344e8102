// The version record: defaults and flags on save, round trips of every
// field, required fields, priority migration and the automatic priority, and
// the readers of stored version records.

#include "filegroup/zrfileinfo.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audit/zrauditdump.h"
#include "log/zrlog.h"
#include "object/zrrecordaccess.h"
#include "object/zrrecordexchange.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"
#include "util/zrclock.h"
#include "util/zrpath.h"

namespace zrfileinfo_test {
namespace {

// Drives the version object through its record form and through links to files on disk. Most tests
// save a version into a record, load it into a new version, and compare values, field flags or
// exception messages. Others call the static record readers, write the audit text to a temporary
// file, or compute upload priorities. Tests that depend on age put a manual clock in place of the
// real one. The link tests also install storage access functions shared by the whole class, which
// the fixture clears again after each test.
constexpr uint8_t kLocal = ZrRecordField::kLocal;
// Used in the flag test as a second bit beside kManuallyResolved.
constexpr uint8_t kDeleted = ZrRecordField::kNotPersisted;

// Saves into an empty record, so the result holds just what one save writes. Tests about saving
// over existing fields call save() on their own record instead. The reference is not const, so a
// temporary cannot be passed.
ZrRecord saved(ZrFileInfo& info) {
  ZrRecord record;
  info.save(record);
  return record;
}

// Loads into a new version, so a field the record lacks shows its load default. A record without
// the required fields makes this throw ZrRecordException.
ZrFileInfo loaded(const ZrRecord& record) {
  ZrFileInfo info;
  info.load(record);
  return info;
}

std::vector<std::string> fieldNames(const ZrRecord& record) {
  std::vector<std::string> names;
  for (ZrRecordFieldIterator it = record.beginFields(); it.hasNext(); ++it) {
    it.next();
    names.push_back(it.field().getName());
  }
  return names;
}

class ZrFileInfoTest : public testing::Test {
 protected:
  void SetUp() override { zrtest::prepareTypes(); }
};

TEST_F(ZrFileInfoTest, FreshVersionSavesOnlyWhatDiffersFromTheLoadDefaults) {
  ZrFileInfo fresh;
  const ZrRecord record = saved(fresh);
  // local_copy_released is false in a fresh version but true for a record
  // without it; everything else equals its default.
  std::vector<std::string> names = fieldNames(record);
  // Sorted so that the comparison does not depend on the order of fields in the record.
  std::sort(names.begin(), names.end());
  // The two fields besides "local_copy_released" are the ones load() insists on, so they are
  // written even for a fresh version.
  EXPECT_EQ(names, (std::vector<std::string>{"local_copy_released", "present_on_server", "total_size"}));
  EXPECT_EQ(record.lookupField("local_copy_released").getFlags(), kLocal);

  // Holds the two required fields and nothing else, so each value checked below other than those
  // comes from a load default.
  ZrRecord bare;
  ZrRecordAccess::setInt64(bare, "total_size", 5, ZrRecordAccess::kKeepFlags);
  ZrRecordAccess::setBool(bare, "present_on_server", true, ZrRecordAccess::kKeepFlags);
  const ZrFileInfo info = loaded(bare);
  // This is why save() has to write the false of a fresh version: if it were left out, the version
  // would come back as released.
  EXPECT_TRUE(info.isLocalCopyReleased());
  EXPECT_EQ(info.getLocalSize(), -1);
  EXPECT_EQ(info.getCacheName(), ZrFileInfo::kCacheNone);
  EXPECT_EQ(info.getTimeAdded(), -1);
  EXPECT_EQ(info.getMediaType().getType(), "application");
  EXPECT_EQ(info.getMediaType().getSubtype(), "octet-stream");
}

TEST_F(ZrFileInfoTest, EveryFieldRoundTripsWithItsFlags) {
  // Each case changes one field of a fresh version to a value that differs from its default, so
  // that the field must appear in the record. "local" tells whether it must carry exactly the
  // local flag or no flag at all.
  struct Case {
    const char* field;
    bool local;
    std::function<void(ZrFileInfo&)> set;
    std::function<bool(const ZrFileInfo&)> check;
  };
  // The upload priority has to be a value that loading leaves alone, such as 660764196. A small
  // one like 2 would be moved to the newer scale on load and fail the comparison.
  const std::vector<Case> cases = {
      {"local_size", true, [](ZrFileInfo& i) { i.setLocalSize(7); },
       [](const ZrFileInfo& i) { return i.getLocalSize() == 7; }},
      {"total_size", false, [](ZrFileInfo& i) { i.setTotalSize(9); },
       [](const ZrFileInfo& i) { return i.getTotalSize() == 9; }},
      {"present_on_server", false, [](ZrFileInfo& i) { i.setPresentOnServer(true); },
       [](const ZrFileInfo& i) { return i.isPresentOnServer(); }},
      {"upload_priority", true, [](ZrFileInfo& i) { i.setUploadPriority(660764196); },
       [](const ZrFileInfo& i) { return i.getUploadPriority() == 660764196; }},
      {"cache_name", true, [](ZrFileInfo& i) { i.setCacheName(L"photos"); },
       [](const ZrFileInfo& i) { return i.getCacheName() == L"photos"; }},
      {"have_local_copy", true, [](ZrFileInfo& i) { i.setHaveLocalCopy(true); },
       [](const ZrFileInfo& i) { return i.hasLocalCopy(); }},
      {"download_requested", true, [](ZrFileInfo& i) { i.setDownloadRequested(true); },
       [](const ZrFileInfo& i) { return i.isDownloadRequested(); }},
      {"res_dl_requested", true, [](ZrFileInfo& i) { i.setResumableDownloadRequested(true); },
       [](const ZrFileInfo& i) { return i.isResumableDownloadRequested(); }},
      {"source_dsid", false, [](ZrFileInfo& i) { i.setSourceDsId(ZrDsId(L"/zr/3/g")); },
       [](const ZrFileInfo& i) { return i.getSourceDsId().getPath() == L"/zr/3/g"; }},
      {"copy_destinations", false, [](ZrFileInfo& i) { i.getCopyDestinations()[L"/zr/4/d"] = true; },
       [](const ZrFileInfo& i) {
         return i.getCopyDestinations() == ZrFileInfo::CopyDestinations{{L"/zr/4/d", true}};
       }},
      {"storage_key", true, [](ZrFileInfo& i) { i.setStorageKey(L"file:///a"); },
       [](const ZrFileInfo& i) { return i.getStorageKey() == L"file:///a"; }},
      {"storage_class", true, [](ZrFileInfo& i) { i.setStorageClass(L"local"); },
       [](const ZrFileInfo& i) { return i.getStorageClass() == L"local"; }},
      {"previous_key", false, [](ZrFileInfo& i) { i.setPreviousKey(L"!1_1"); },
       [](const ZrFileInfo& i) { return i.getPreviousKey() == L"!1_1"; }},
      {"last_modified", false, [](ZrFileInfo& i) { i.setLastModified(1234); },
       [](const ZrFileInfo& i) { return i.getLastModified() == 1234; }},
      {"media_type", false, [](ZrFileInfo& i) { i.setMediaType(ZrMediaType("video", "mp4")); },
       [](const ZrFileInfo& i) { return i.getMediaType().getType() == "video"; }},
      {"did_conflict_resolution", false, [](ZrFileInfo& i) { i.setDidConflictResolution(true); },
       [](const ZrFileInfo& i) { return i.didConflictResolution(); }},
      {"not_head_revision", false, [](ZrFileInfo& i) { i.setNotHeadRevision(true); },
       [](const ZrFileInfo& i) { return i.isNotHeadRevision(); }},
      {"local_previous_key", true, [](ZrFileInfo& i) { i.setLocalPreviousKey(L"!2_2"); },
       [](const ZrFileInfo& i) { return i.getLocalPreviousKey() == L"!2_2"; }},
      {"immune_from_pruning", true, [](ZrFileInfo& i) { i.setImmuneFromPruning(true); },
       [](const ZrFileInfo& i) { return i.isImmuneFromPruning(); }},
      {"time_added", false, [](ZrFileInfo& i) { i.setTimeAdded(99); },
       [](const ZrFileInfo& i) { return i.getTimeAdded() == 99; }},
      {"dep_childs", false, [](ZrFileInfo& i) { i.getDependentChildren()[L"diff"] = L"!1_9"; },
       [](const ZrFileInfo& i) {
         return i.getDependentChildren() == ZrFileInfo::DependentChildren{{L"diff", L"!1_9"}};
       }},
      {"dep_parent", false, [](ZrFileInfo& i) { i.setDependentParent(L"!1_3"); },
       [](const ZrFileInfo& i) { return i.getDependentParent() == L"!1_3"; }},
      {"defer_upload", true, [](ZrFileInfo& i) { i.setDeferUpload(true); },
       [](const ZrFileInfo& i) { return i.isUploadDeferred(); }},
      {"locked_by_user", true, [](ZrFileInfo& i) { i.setLockedByUser(true); },
       [](const ZrFileInfo& i) { return i.isLockedByUser(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ZrFileInfo info;
    c.set(info);
    ZrRecord record = saved(info);
    const ZrRecordField field = record.lookupField(c.field);
    // Stops before the flags of a missing field are read.
    ASSERT_TRUE(field.isValid());
    // Compares the whole flag value, so a stray extra bit fails as well.
    EXPECT_EQ(field.getFlags(), c.local ? kLocal : 0);
    EXPECT_TRUE(c.check(loaded(record)));
    const ZrFileInfo copy(loaded(record));
    EXPECT_TRUE(c.check(copy));
  }
  // The origin workspace comes from the constructor.
  ZrFileInfo made(ZrDsId(L"/zr/1/ws"));
  EXPECT_EQ(loaded(saved(made)).getOriginWorkspace().getPath(), L"/zr/1/ws");
}

TEST_F(ZrFileInfoTest, SharedFieldsKeepTheirFlagsAndLocalFieldsAreSetToLocal) {
  ZrFileInfo info;
  info.setPreviousKey(L"!1_1");
  ZrRecord record;
  // The record already holds both fields, with flags of their own, before the version is saved
  // over it. "previous_key" must keep its two flags, while "local_size" must lose
  // kManuallyResolved and end with the local flag alone.
  ZrRecordAccess::setString(record, "previous_key", L"!1_0", ZrRecordField::kManuallyResolved | kDeleted);
  ZrRecordAccess::setInt64(record, "local_size", 3, ZrRecordField::kManuallyResolved);
  info.setLocalSize(4);
  info.save(record);
  EXPECT_EQ(record.lookupField("previous_key").getFlags(), ZrRecordField::kManuallyResolved | kDeleted);
  EXPECT_EQ(record.lookupField("local_size").getFlags(), kLocal);
  // A field the version does not exchange stays.
  ZrRecordAccess::setBool(record, "temp_do_not_prune", true, ZrRecordAccess::kKeepFlags);
  // Loading works here because the first save wrote the required fields into the same record.
  ZrFileInfo again = loaded(record);
  again.save(record);
  EXPECT_TRUE(record.lookupField("temp_do_not_prune").isValid());
}

TEST_F(ZrFileInfoTest, RequiredFieldsThrowNamingTheFieldAndStatus) {
  struct Case {
    const char* name;
    std::function<void(ZrRecord&)> build;
    const wchar_t* message;
  };
  // Each record has one thing wrong, so the message can name only that field. The cases show the
  // two status values: 2 for a field that is absent and 1 for one of the wrong type.
  const Case cases[] = {
      {"no total_size", [](ZrRecord& r) { ZrRecordAccess::setBool(r, "present_on_server", true, 0); },
       L"exchange of total_size failed with status 2"},
      {"text total_size",
       [](ZrRecord& r) {
         ZrRecordAccess::setString(r, "total_size", L"5", 0);
         ZrRecordAccess::setBool(r, "present_on_server", true, 0);
       },
       L"exchange of total_size failed with status 1"},
      {"no present_on_server", [](ZrRecord& r) { ZrRecordAccess::setInt64(r, "total_size", 5, 0); },
       L"exchange of present_on_server failed with status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZrRecord record;
    c.build(record);
    ZrFileInfo info;
    try {
      info.load(record);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const ZrRecordException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(ZrFileInfoTest, OldPrioritiesMoveToTheLevelScaleOnLoad) {
  // Pairs of stored and loaded priority. The old values 1 to 5 become 1, 4, 7, 10 and 12 times
  // 165191049, which is 2147483647 / 13 rounded down. Zero stays zero. The samples 7 and
  // 165191048, above 5 but below the first step, become 2147483647, while 165191049 and 1982292588
  // are on the scale already and stay.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},          {1, 165191049},  {2, 660764196},          {3, 1156337343},        {4, 1651910490},
      {5, 1982292588}, {7, 2147483647}, {165191048, 2147483647}, {165191049, 165191049}, {1982292588, 1982292588},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    ZrFileInfo info;
    // The setter takes the old value as it is; the move happens when the saved record is loaded.
    info.setUploadPriority(stored);
    EXPECT_EQ(loaded(saved(info)).getUploadPriority(), expected);
  }
}

TEST_F(ZrFileInfoTest, AutomaticPriorityFollowsAgeAndSize) {
  ZrManualClock clock;
  ZrClock::ScopedOverride use(clock);
  // Read from the manual clock and turned from milliseconds into seconds, so that the ages below
  // are exact and boundary cases cannot drift while the test runs.
  const int64_t now = clock.wallMillis() / 1000;
  constexpr int64_t kMiB = 1048576;
  struct Case {
    int64_t size;
    int64_t age;
    int level;
  };
  // The cases sit on the boundaries. At an age of one hour, 1 MiB gives level 1, one byte more
  // level 2, 200 MiB level 3 and 300 MiB level 10. A size of -1, the unknown size, gives level 4
  // at exactly one day. An age of 604800 s gives level 5 for 50 MiB, and at 604801 s even 1 MiB
  // has dropped to level 7.
  const Case cases[] =
      {
          {kMiB, 3600, 1},  {kMiB + 1, 3600, 2},    {200 * kMiB, 3600, 3}, {300 * kMiB, 3600, 10},
          {-1, 86400, 4},   {50 * kMiB, 604800, 5}, {kMiB, 604801, 7},     {300 * kMiB, 30 * 86400, 12},
          {kMiB, -3600, 1},  // modified in the future: new
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.age << " s");
    // The second argument is a modification time, not an age: an age of -3600 becomes a time one
    // hour ahead of the clock.
    EXPECT_EQ(autoUploadPriority(c.size, now - c.age), uploadPriorityForLevel(c.level));
  }
  // The loop uses the level function on its expected side, so these literals pin the scale itself.
  // A lower level means a higher priority: level 1 is 12 × 165191049 and level 12 is 1 ×
  // 165191049. Level 13 and the out-of-range levels 0 and 14 all give 1.
  EXPECT_EQ(uploadPriorityForLevel(1), 1982292588u);
  EXPECT_EQ(uploadPriorityForLevel(12), 165191049u);
  EXPECT_EQ(uploadPriorityForLevel(13), 1u);
  EXPECT_EQ(uploadPriorityForLevel(0), 1u);
  EXPECT_EQ(uploadPriorityForLevel(14), 1u);
}

TEST_F(ZrFileInfoTest, RemovedMapEntriesStayAsNullFieldsAndLoadAway) {
  ZrFileInfo info;
  info.getCopyDestinations()[L"/zr/1/a"] = true;
  info.getCopyDestinations()[L"/zr/1/b"] = false;
  ZrRecord record = saved(info);
  info.getCopyDestinations().erase(L"/zr/1/a");
  // Must go into the record of the first save. That record still has the field of the erased
  // entry, which save() turns into a null; a new record would have nothing to mark.
  info.save(record);
  ZrRecord destinations(ZrRecord::kUnbound);
  ASSERT_TRUE(record.lookupField("copy_destinations").getRecord(destinations));
  EXPECT_EQ(destinations.lookupField("/zr/1/a").getType(), ZrValue::kNull);
  // Loading drops the null entry but keeps "/zr/1/b", whose false is a value and not a removal.
  EXPECT_EQ(loaded(record).getCopyDestinations(), (ZrFileInfo::CopyDestinations{{L"/zr/1/b", false}}));
}

TEST_F(ZrFileInfoTest, RecordReaders) {
  ZrRecord version;
  ZrRecordAccess::setString(version, "previous_key", L"!1_1", 0);
  // An empty local key does not count, so the reader falls back to "previous_key" and returns
  // "!1_1". Once the local key is "!1_0", it wins.
  ZrRecordAccess::setString(version, "local_previous_key", L"", 0);
  bool ok = false;
  EXPECT_EQ(ZrFileInfo::readEffectivePreviousKey(version, ok), L"!1_1");
  EXPECT_TRUE(ok);
  ZrRecordAccess::setString(version, "local_previous_key", L"!1_0", 0);
  EXPECT_EQ(ZrFileInfo::readEffectivePreviousKey(version, ok), L"!1_0");

  // With a flag to report through, a missing field gives an empty key and false; the call below
  // without the flag throws instead.
  EXPECT_EQ(ZrFileInfo::readStorageKey(version, &ok), L"");
  EXPECT_FALSE(ok);
  try {
    ZrFileInfo::readStorageKey(version);
    ADD_FAILURE() << "read";
  } catch (const ZrRecordException& e) {
    EXPECT_EQ(e.message(), L"field lookup failed: storage_key");
  }
  // Unlike the storage key, a missing source is no error even without a flag: it reads as an empty
  // path.
  EXPECT_TRUE(ZrFileInfo::readSourceDsId(version).getPath().empty());

  ZrRecord bare;
  EXPECT_FALSE(ZrFileInfo::isBranchRecord(bare));
  EXPECT_FALSE(ZrFileInfo::isBranchRecord(version));
  // Set before the mark, so the last check shows that marking leaves the flags of "previous_key"
  // as they were.
  version.lookupField("previous_key").setFlags(ZrRecordField::kManuallyResolved);
  ZrFileInfo::markBranchRecord(version);
  EXPECT_TRUE(ZrFileInfo::isBranchRecord(version));
  EXPECT_EQ(version.lookupField("previous_key").getFlags(), ZrRecordField::kManuallyResolved);
}

TEST(ZrFileInfoAuditTest, WritesOptionalAttributesOnlyWhenTheyTellSomething) {
  zrtest::TempDir dir;
  ZrFileInfo fresh;
  ZrFileInfo busy;
  // Priority 3 appears unchanged in the audit text, because this version is never loaded from a
  // record and so its priority is not migrated.
  busy.setStorageKey(L"file:///d/7");
  busy.setLocalSize(5);
  busy.setTotalSize(9);
  busy.setUploadPriority(3);
  busy.setPreviousKey(L"!7_1");
  busy.setPresentOnServer(true);
  busy.setDownloadRequested(true);
  busy.setLockedByUser(true);
  {
    // The inner block destroys the dump before the file is read back.
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wpath("audit.xml")));
    for (const ZrFileInfo* info : {&fresh, &busy}) {
      dump.startElement(L"v");
      info->writeAudit(dump);
      dump.endElement();
    }
  }
  const std::string text = zrtest::readFile(dir.path("audit.xml"));
  // One unbroken string is searched for, so it also proves what is absent: a fresh version has no
  // priority and no previous key between its total size and "on_server". An empty storage key is
  // still written.
  EXPECT_NE(text.find("<v storage_key=\"\" local_size=\"-1\" total_size=\"-1\" on_server=\"0\" "
                      "marked_for_download=\"0\" defer_upload=\"0\" locked_by_user=\"0\""),
            std::string::npos)
      << text;
  // This version is on the server and requested for download, and here neither "on_server" nor
  // "marked_for_download" stands between the previous key and "defer_upload".
  EXPECT_NE(text.find("<v storage_key=\"file:///d/7\" local_size=\"5\" total_size=\"9\" priority=\"3\" "
                      "previous_key=\"!7_1\" defer_upload=\"0\" locked_by_user=\"1\""),
            std::string::npos)
      << text;
}

// Stored contents are local files reached by "file://" keys; a key of
// another scheme gets no read transaction.
class ZrFileInfoLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // The access functions are set on the class, not on one version, so they apply to every
    // version until replaced. The first turns a storage key into a read handle, the second a path
    // into a key.
    ZrFileInfo::installStorageAccess(
        {[](const std::wstring& key) -> std::shared_ptr<ZrURLHandle> {
           // A search limited to position 0 is a test for the prefix.
           if (key.rfind(L"file://", 0) != 0) return nullptr;
           return std::make_shared<ZrURLHandle>(ZrURL(key), 0, -1, true);
         },
         [](const ZrPath& path) { return path.isEmpty() ? std::wstring() : ZrURL::fileText(path); }});
  }
  // Without this the functions would stay installed for tests that run later in the same process.
  void TearDown() override { ZrFileInfo::installStorageAccess({}); }

  // A file of the given size last modified at the given time.
  std::string makeFile(const std::string& name, size_t size, int64_t modified) {
    const std::string path = m_dir.path(name);
    // The file is written before its times are set, since writing would move the modification time
    // to the present.
    zrtest::writeFile(path, std::string(size, 'x'));
    const struct timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(::utimes(path.c_str(), times), 0);
    return path;
  }

  zrtest::TempDir m_dir;
};

TEST_F(ZrFileInfoLinkTest, LinkingDescribesTheStoredFile) {
  // The clock stands at 1,700,000,000 s and the file was modified at 1,699,999,000 s, so it is
  // 1000 s old whenever the test runs. With 7 bytes that gives level 1.
  ZrManualClock clock(1'700'000'000'000);
  ZrClock::ScopedOverride useClock(clock);
  // The extension is in upper case on purpose: the media type must still come out as video/mp4.
  const std::string path = makeFile("clip.MP4", 7, 1'699'999'000);
  ZrFileInfo info;
  // Has to be set before linking, since the link is what computes the priority.
  info.setAutoUploadPriority(true);
  info.linkToLocalFile(ZrPath(zr::fromNarrow(path)));
  EXPECT_EQ(info.getStorageKey(), L"file://" + zr::fromNarrow(path));
  EXPECT_EQ(info.getStorageClass(), L"");
  EXPECT_EQ(info.getTotalSize(), 7);
  EXPECT_EQ(info.getLocalSize(), 7);
  EXPECT_EQ(info.getLastModified(), 1'699'999'000);
  EXPECT_EQ(info.getMediaType().getType(), "video");
  EXPECT_EQ(info.getMediaType().getSubtype(), "mp4");
  EXPECT_TRUE(info.hasLocalCopy());
  EXPECT_TRUE(info.isLocalCopyReleased());
  EXPECT_EQ(info.getUploadPriority(), uploadPriorityForLevel(1));  // small and new

  // A priority already set stays.
  ZrFileInfo prioritised;
  prioritised.setAutoUploadPriority(true);
  // 42 is kept even though automatic priority is on, and not moved to the newer scale, since no
  // record is loaded.
  prioritised.setUploadPriority(42);
  prioritised.linkToFile(L"file://" + zr::fromNarrow(path), L"cls", ZrMediaType("text", "plain"));
  EXPECT_EQ(prioritised.getUploadPriority(), 42u);
  EXPECT_EQ(prioritised.getStorageClass(), L"cls");
}

TEST_F(ZrFileInfoLinkTest, AFailedLinkThrowsAndLeavesTheVersionAsItWas) {
  struct Case {
    std::wstring key;
    const wchar_t* line;
  };
  const std::wstring missing = L"file://" + m_dir.wpath("missing.txt");
  // The two cases fail at different steps: the first key gets no read transaction because of its
  // scheme, the second gets one but its file was never created. The second expected line stops
  // before the key, which holds the temporary directory.
  for (const Case& c : {Case{L"mogile://x/1", L"ZrFileInfo::linkToFile: !storageTxnPtr.get () mogile://x/1"},
                        Case{missing, L"ZrFileInfo::linkToFile: file does not exist at key "}}) {
    ZrFileInfo info;
    // A recognisable old key, to show that a failed link does not replace it. The local copy flag
    // and the total size must keep their fresh values as well, so nothing may be assigned before
    // the file is known to exist.
    info.setStorageKey(L"before");
    zrtest::LogCapture log(zrGetLogger(L"datastore.file.info"), ZR_LOG_ERROR);
    EXPECT_THROW(info.linkToFile(c.key, L"", ZrMediaType("text", "plain")), ZrIoException) << c.key;
    EXPECT_TRUE(zrtest::anyLineContains(log.lines(), c.line)) << c.key;
    EXPECT_EQ(info.getStorageKey(), L"before");
    EXPECT_FALSE(info.hasLocalCopy());
    EXPECT_EQ(info.getTotalSize(), ZrFileInfo::kUnknown);
  }
  // An empty path makes an empty key, which gets no transaction either.
  ZrFileInfo info;
  EXPECT_THROW(info.linkToLocalFile(ZrPath()), ZrIoException);
}

}  // namespace
}  // namespace zrfileinfo_test

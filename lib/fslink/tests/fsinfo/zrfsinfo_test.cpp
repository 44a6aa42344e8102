/*
 * Checks how a ZrFsInfo travels to and from its stored ZrRecord, and how two of them are compared,
 * copied by field mask and turned into text. Many tests start from fullRecord(), change a few
 * fields, and pass the result through save and load or through diff. Stored defaults differ from
 * those of a new object in places, so several cases pin down which fields are written and what a
 * missing one loads as. Path expectations rest on the fixture marking volume 2 as case-insensitive
 * before each test.
 */
#include "fsinfo/zrfsinfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>

#include "audit/zrauditdump.h"
#include "fspath/zrfscasepolicy.h"
#include "object/zrrecordaccess.h"
#include "record/zrobjecttype.h"
#include "record/zrrecord.h"
#include "test_support/zrtempdir.h"
#include "zrfslinkobjecttypes.h"

namespace {

class ZrFsInfoTest : public ::testing::Test {
 protected:
  // The case policy is reached through static calls and so outlives a single test; resetting it
  // first keeps volumes recorded elsewhere from changing how paths compare here.
  void SetUp() override {
    zrRegisterFsLinkObjectTypes();
    // Volume 2 is a FAT volume: its keys are upper-cased.
    ZrFsCasePolicy::resetForTesting();
    for (int32_t alias : {2}) ZrFsCasePolicy::record(alias, true);
  }

  static std::set<std::string> fieldNames(const ZrRecord& record) {
    std::set<std::string> names;
    for (uint32_t i = 0; i < record.usedFieldCount(); ++i) names.insert(record.fieldAt(i).getName());
    return names;
  }

  static ZrFsInfo reloaded(ZrFsInfo& info) {
    ZrRecord record;
    info.save(record);
    ZrFsInfo loaded;
    loaded.load(record);
    return loaded;
  }

  // Every field set, the numbers past 32 bits where they may be.
  static ZrFsInfo fullRecord() {
    // The values are picked to be recognisable in the texts: 0x1234567890 prints as 78187493520,
    // device 0x803 as 2051 and reco_chid 0x100000001 as 4294967297. A field cut to 32 bits would
    // lose its upper part and fail the comparisons.
    ZrFsInfo info;
    info.setPath(ZrFsFilePath(2, L"Docs/Report.txt"));
    info.setFsId(0x1234567890LL);
    info.setFsDev(0x803);
    info.setDsId(ZrDsId(L"/zr/17/4_99"));
    info.setCreationTime(1700000000);
    info.setCreationNanos(999999999);
    info.setLastWriteTime(1700000100);
    info.setFileSize(5000000000LL);
    info.setAttributes(0x3);
    info.setFileKey(L"v2");
    info.setRecoFlags(ZrFsInfo::kUploadPending | ZrFsInfo::kAtFinalDestination);
    info.setRecoChid(0x100000001ULL);
    info.setRootDownloadSyncComplete(true);
    return info;
  }

  // Local time as the record's texts show it.
  static std::wstring localTime(int64_t seconds) {
    // Expected times are formatted in the machine's own time zone, so the text tests hold wherever
    // they run. wcsftime returns the number of characters written, which becomes the length of the
    // string.
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    localtime_r(&t, &parts);
    wchar_t text[64];
    return std::wstring(text, wcsftime(text, std::size(text), L"%m/%d/%y %H:%M:%S", &parts));
  }
};

TEST_F(ZrFsInfoTest, DefaultRecordWritesRequiredFieldsSizeAndRootFlag) {
  ZrFsInfo info;
  ZrRecord record;
  info.save(record);
  EXPECT_EQ(record.getObjectType().getName(), fsInfoObjectType().getName());
  // The three required fields are written even when empty or 0. The other two are there because
  // their values differ from the stored defaults: without them, size -1 would load as 0 and a
  // false root flag as true.
  EXPECT_EQ(fieldNames(record), (std::set<std::string>{"fs_path", "fs_id", "dsid", "file_size", "rt_dl_sync_cmp"}));
  ZrFsInfo loaded;
  loaded.load(record);
  EXPECT_EQ(loaded.getFileSize(), -1);
  EXPECT_FALSE(loaded.getRootDownloadSyncComplete());
}

// A record written with only the required fields takes the stored defaults:
// size 0 (not the new record's -1) and the root flag true.
TEST_F(ZrFsInfoTest, MissingOptionalFieldsLoadAsStoredDefaults) {
  ZrRecord record;
  ZrRecordAccess::setPath(record, "fs_path", ZrPath(L"2/A"), 0);
  ZrRecordAccess::setInt64(record, "fs_id", 7, 0);
  ZrRecordAccess::setPath(record, "dsid", ZrPath(L"/zr/1/2_3"), 0);
  ZrFsInfo loaded;
  loaded.load(record);
  // The stored key is upper-case and the expected path lower-case; they are equal only because
  // volume 2 ignores case.
  EXPECT_EQ(loaded.getPath(), ZrFsFilePath(2, L"a"));
  EXPECT_EQ(loaded.getFsId(), 7);
  EXPECT_EQ(loaded.getFsDev(), 0u);
  EXPECT_EQ(loaded.getCreationNanos(), ZrFsInfo::kUnknownCreationNanos);
  EXPECT_EQ(loaded.getFileSize(), 0);
  EXPECT_TRUE(loaded.getRootDownloadSyncComplete());
  EXPECT_EQ(loaded.getRecoChid(), 0u);
  EXPECT_TRUE(loaded.getFileKey().empty());
}

TEST_F(ZrFsInfoTest, FullRecordRoundTripsInItsStoredKinds) {
  ZrFsInfo info = fullRecord();
  ZrRecord record;
  info.save(record);
  // The database's columns read fs_id as signed and reco_chid as unsigned.
  const struct {
    const char* name;
    int kind;
  } kinds[] = {
      {"fs_path", ZrValue::kPath},        {"fs_id", ZrValue::kSigned},      {"fs_dev", ZrValue::kUnsigned},
      {"dsid", ZrValue::kPath},           {"creat_time", ZrValue::kSigned}, {"creat_time_nsec", ZrValue::kSigned},
      {"file_size", ZrValue::kSigned},    {"nw_at", ZrValue::kUnsigned},    {"file_key", ZrValue::kString},
      {"reco_flags", ZrValue::kUnsigned}, {"reco_chid", ZrValue::kUnsigned}};
  for (const auto& k : kinds) {
    // A field that was not written must stop the test here, before its type is asked for.
    ASSERT_TRUE(record.lookupField(k.name).isValid()) << k.name;
    EXPECT_EQ(record.lookupField(k.name).getType(), k.kind) << k.name;
  }
  // true is the stored default of the root flag: not written.
  EXPECT_FALSE(record.lookupField("rt_dl_sync_cmp").isValid());
  ZrPath key;
  ASSERT_EQ(ZrRecordAccess::getPath(record, "fs_path", key), ZrRecordAccess::kFound);
  // The key loses the spelling "Docs/Report.txt". The diff below is still 0 because paths on this
  // volume compare without regard to case.
  EXPECT_EQ(key.getPath(), L"2/DOCS/REPORT.TXT");

  ZrFsInfo loaded;
  loaded.load(record);
  EXPECT_EQ(ZrFsInfo::diff(info, loaded, ZrFsInfo::kAllFields), 0u);
  EXPECT_EQ(loaded.getFsDev(), 0x803u);
  EXPECT_EQ(loaded.getCreationNanos(), 999999999);
  EXPECT_EQ(loaded.getRecoChid(), 0x100000001ULL);
  EXPECT_TRUE(loaded.getRootDownloadSyncComplete());

  // A field the record holds is written again when it goes back to its
  // default, so the stored value does not stay stale.
  loaded.setRecoChid(0);
  loaded.setFileKey(L"");
  // Saving goes into the same record on purpose, since it still holds the old chid and key. With a
  // fresh record the two fields would load as defaults even if save skipped them.
  loaded.save(record);
  ZrFsInfo again;
  again.load(record);
  EXPECT_EQ(again.getRecoChid(), 0u);
  EXPECT_TRUE(again.getFileKey().empty());
}

// A birth time's nanoseconds outside a second load as unknown; a field the
// record type does not know (as a later version may write) is left alone.
TEST_F(ZrFsInfoTest, CreationNanosOutsideASecondAndUnknownFieldsLoadAsNothing) {
  const struct {
    int64_t stored;
    int64_t loaded;
  } cases[] = {{0, 0}, {999999999, 999999999}, {1000000000, -1}, {-1, -1}, {-7, -1}};
  // The valid range is 0 to 999999999, both ends included. 1000000000 is the first value past it
  // and loads as -1, the unknown mark, while the seconds beside it stay usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ZrFsInfo info = fullRecord();
    ZrRecord record;
    info.save(record);
    // The value is put into the record after the save, so it is load that has to deal with the
    // out-of-range number.
    ZrRecordAccess::setInt64(record, "creat_time_nsec", c.stored, 0);
    ZrRecordAccess::setInt64(record, "later_field", 5, 0);
    ZrFsInfo loaded;
    loaded.load(record);
    EXPECT_EQ(loaded.getCreationNanos(), c.loaded);
    EXPECT_EQ(loaded.getCreationTime(), 1700000000);
    // Creation time is masked out because the nanoseconds count as part of it: a stored 0 against
    // the original 999999999 would show up as a difference. The rest must match, which also shows
    // that later_field disturbed nothing.
    EXPECT_EQ(ZrFsInfo::diff(info, loaded, ZrFsInfo::kAllFields & ~ZrFsInfo::kFieldCreationTime), 0u);
  }
}

// Two records of one file id name two items when their birth times differ:
// by the seconds, or by the nanoseconds where both hold them.
// isOtherItemExactly tells only where both hold the nanoseconds. A file and
// a folder are two items whatever their birth times; a record whose
// attributes were never read tells no kind.
TEST_F(ZrFsInfoTest, OtherItemOfOneFileIdIsToldByTheKindAndTheBirthTime) {
  constexpr int64_t kUnknown = ZrFsInfo::kUnknownCreationNanos;
  constexpr uint32_t kFile = 0x3;
  constexpr uint32_t kFolder = ZrFsInfo::kAttributeDirectory;
  // Seconds of 0 mean no birth time, so 0 against 100 does not tell two items apart, whereas 100
  // against 101 does. With the nanoseconds unknown on one side, 100 against 101 is another item
  // but not exactly so. A difference in kind settles both answers, even with no birth time at all.
  const struct {
    const char* name;
    int64_t secondsA, nanosA, secondsB, nanosB;
    bool other, exactly;
    // Rows that leave this out compare two files, since fullRecord() also carries attributes 0x3.
    uint32_t attributesB = kFile;
  } cases[] = {
      {"same birth time", 100, 1, 100, 1, false, false},
      {"other nanoseconds in the same second", 100, 1, 100, 2, true, true},
      {"other second", 100, 1, 101, 1, true, true},
      {"earlier version, same second", 100, kUnknown, 100, 2, false, false},
      {"earlier version, other second", 100, kUnknown, 101, 2, true, false},
      {"no birth time", 0, kUnknown, 100, 2, false, false},
      {"folder, same birth time", 100, 1, 100, 1, true, true, kFolder},
      {"folder, earlier version, same second", 100, kUnknown, 100, 2, true, true, kFolder},
      {"folder, no birth time", 0, kUnknown, 0, kUnknown, true, true, kFolder},
      {"attributes never read, no birth time", 0, kUnknown, 0, kUnknown, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZrFsInfo a = fullRecord();
    ZrFsInfo b = a;
    a.setCreationTime(c.secondsA);
    a.setCreationNanos(c.nanosA);
    b.setCreationTime(c.secondsB);
    b.setCreationNanos(c.nanosB);
    b.setAttributes(c.attributesB);
    EXPECT_EQ(ZrFsInfo::isOtherItem(a, b), c.other);
    // Both functions are asked in both orders, as the answer must not depend on which record comes
    // first.
    EXPECT_EQ(ZrFsInfo::isOtherItem(b, a), c.other);
    EXPECT_EQ(ZrFsInfo::isOtherItemExactly(a, b), c.exactly);
    EXPECT_EQ(ZrFsInfo::isOtherItemExactly(b, a), c.exactly);
  }
}

TEST_F(ZrFsInfoTest, MissingOrMistypedRequiredFieldFailsTheLoad) {
  // Three fields, each once missing and once mistyped, make six records in which the other two
  // required fields are good.
  for (const char* broken : {"fs_path", "fs_id", "dsid"}) {
    for (const bool missing : {true, false}) {
      SCOPED_TRACE(std::string(broken) + (missing ? " missing" : " mistyped"));
      ZrRecord record;
      // Stores a field normally unless it is the broken one, which is either left out or written
      // as the string "7", a kind that none of the three accepts.
      auto put = [&](const char* name, auto&& set) {
        if (std::string(name) != broken) {
          set();
        } else if (!missing) {
          ZrRecordAccess::setString(record, name, L"7", 0);
        }
      };
      put("fs_path", [&] { ZrRecordAccess::setPath(record, "fs_path", ZrPath(L"2/A"), 0); });
      put("fs_id", [&] { ZrRecordAccess::setInt64(record, "fs_id", 7, 0); });
      put("dsid", [&] { ZrRecordAccess::setPath(record, "dsid", ZrPath(L"/zr/1/2_3"), 0); });
      ZrFsInfo loaded;
      try {
        loaded.load(record);
        ADD_FAILURE() << "loaded";
      } catch (const ZrRecordException& e) {
        // The message names the field and the status: 2 for a missing field, 1 for one of the
        // wrong kind. The names are plain ASCII, so widening them character by character is
        // enough.
        EXPECT_EQ(e.message(), L"exchange of " + std::wstring(broken, broken + strlen(broken)) +
                                   L" failed with status " + (missing ? L"2" : L"1"));
      }
    }
  }
}

TEST_F(ZrFsInfoTest, DiffAndCopyFollowTheMask) {
  const ZrFsInfo a = fullRecord();
  ZrFsInfo b = a;
  b.setPath(ZrFsFilePath(2, L"DOCS/report.TXT"));  // case only: the same path
  EXPECT_EQ(ZrFsInfo::diff(a, b, ZrFsInfo::kAllFields), 0u);

  b.setDsId(ZrDsId(L"/ZR/17/4_99"));  // a dsid is exact text
  b.setFsDev(0x804);                  // the same inode on another device
  b.setAttributes(0x10);
  // Only the device changed, not the inode number, yet the FsId bit is set: the two together form
  // one identity and share one mask bit.
  EXPECT_EQ(ZrFsInfo::diff(a, b, ZrFsInfo::kAllFields),
            ZrFsInfo::kFieldDsId | ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldFileAttr);
  // The dsid and attributes differ too but lie outside the mask, and the file key is inside it but
  // equal, so one bit remains.
  EXPECT_EQ(ZrFsInfo::diff(a, b, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldFileKey), ZrFsInfo::kFieldFsId);

  // The nanoseconds go with the creation time.
  ZrFsInfo c = a;
  c.setCreationNanos(0);
  EXPECT_EQ(ZrFsInfo::diff(a, c, ZrFsInfo::kAllFields), ZrFsInfo::kFieldCreationTime);
  ZrFsInfo copied;
  ZrFsInfo::copyFields(c, copied, ZrFsInfo::kFieldCreationTime);
  EXPECT_EQ(copied.getCreationTime(), 1700000000);
  EXPECT_EQ(copied.getCreationNanos(), 0);

  ZrFsInfo target;
  ZrFsInfo::copyFields(b, target, ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldFileAttr);
  EXPECT_EQ(target.getFsId(), b.getFsId());
  EXPECT_EQ(target.getFsDev(), 0x804u);
  EXPECT_EQ(target.getAttributes(), 0x10u);
  // Compared with a new object, only the two copied groups differ, so copyFields left the fields
  // outside its mask alone.
  EXPECT_EQ(ZrFsInfo::diff(ZrFsInfo(), target, ZrFsInfo::kAllFields), ZrFsInfo::kFieldFsId | ZrFsInfo::kFieldFileAttr);

  // Attributes 0 mean none were read: neither a file nor a known folder.
  EXPECT_FALSE(target.isFile());
  target.setAttributes(0);
  EXPECT_FALSE(target.isFile());
  // 0x10 and 0 were both refused above; 0x20 is the first value here that is not 0 and not a
  // folder.
  target.setAttributes(0x20);
  EXPECT_TRUE(target.isFile());
  target.setFsId(ZrFsInfo::kStubFsId);
  EXPECT_TRUE(target.isStub());
}

TEST_F(ZrFsInfoTest, Texts) {
  // An empty mask still prints its brackets, and a bit outside the named fields, such as 0x400, is
  // shown as Unknown after the known ones.
  const struct {
    uint32_t mask;
    const wchar_t* text;
  } masks[] = {
      {0, L"()"},
      {ZrFsInfo::kFieldFsPath | ZrFsInfo::kFieldReconcileFlags, L"(FsPath | ReconcileFlags)"},
      {ZrFsInfo::kAllFields,
       L"(FsPath | FsId | DsId | CreationTime | LastWriteTime | FileAttr | FileKey | FileSize | ReconcileFlags | "
       L"ReconcileChid)"},
      {0x400 | ZrFsInfo::kFieldFsId, L"(FsId | Unknown)"},
  };
  for (const auto& m : masks) EXPECT_EQ(fieldMaskText(m.mask), m.text);

  std::wostringstream empty;
  empty << ZrFsInfo();
  // Times of 0 print as nothing, while an empty dsid or file key prints as <empty>. With device 0
  // the id stands alone, without the "device:" prefix seen in the full text.
  EXPECT_EQ(empty.str(),
            L"[FsPath: , FsId: 0, DsId: <empty>, CreationTime: , LastWriteTime: , FileAttr: 0, FileKey: <empty>, "
            L"FileSize: -1, ReconcileFlags: 0, ReconcileChid: 0]");

  ZrFsInfo info = fullRecord();
  // A negative time is printed as the bare number -5 instead of being formatted as a date.
  info.setLastWriteTime(-5);
  std::wostringstream full;
  full << info;
  EXPECT_EQ(full.str(), L"[FsPath: 2/Docs/Report.txt, FsId: 2051:78187493520, DsId: /zr/17/4_99, CreationTime: " +
                            localTime(1700000000) +
                            L", LastWriteTime: -5, FileAttr: 3, FileKey: v2, FileSize: 5000000000, ReconcileFlags: "
                            L"576, ReconcileChid: 4294967297]");
}

TEST_F(ZrFsInfoTest, AuditWritesWhatTheRecordHolds) {
  zrtest::TempDir dir;
  const std::string file = dir.path() + "/audit.xml";
  {
    // The inner block ends the dump's life before the file is read back.
    ZrAuditDump dump;
    ASSERT_TRUE(dump.open(dir.wfile("audit.xml")));
    dump.startElement(L"fsinfo");
    fullRecord().writeAudit(dump);
    dump.endElement();
    dump.startElement(L"empty");
    ZrFsInfo none;
    // A new object has size -1, which is not the empty value here; with 0 the element has nothing
    // to hold.
    none.setFileSize(0);
    none.writeAudit(dump);  // nothing to write: the element is left out
    dump.endElement();
  }
  const std::string text = zrtest::readFile(file);
  // Unlike the printed text, the audit shows the upper-case key as the path and gives inode and
  // device as separate attributes. The nanoseconds and the root flag do not appear.
  const std::string expected =
      "  <fsinfo path=\"2/DOCS/REPORT.TXT\" dsid=\"/zr/17/4_99\" key=\"v2\" fsid=\"78187493520\" "
      "fsdev=\"2051\" created=\"" +
      wstringToUtf8String(localTime(1700000000)) + "\" modified=\"" + wstringToUtf8String(localTime(1700000100)) +
      "\" size=\"5000000000\" attr=\"READONLY | HIDDEN\" recoflags=\"576\" "
      "recochid=\"4294967297\" />\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find("<empty"), std::string::npos) << text;
}

}  // namespace

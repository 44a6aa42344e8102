// The engine's file utilities over a temporary folder standing for a
// mounted volume: the stat of each kind of item, the drive rule when the
// volume goes, attributes in their Linux homes, and the helpers.

#include "fsutil/zrfsfileutilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/zrfsdiskmanager.h"
#include "disk/zrfsfakediskprobe.h"
#include "folder/zrfolder.h"
#include "fs/zrfilestat.h"
#include "fsdb/zrfsdb.h"
#include "fsinfo/zrfsinfo.h"
#include "fspath/zrfscasepolicy.h"
#include "fspath/zrfsfilepath.h"
#include "fsutil/zrfschangenotice.h"
#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"
#include "zrfslinkobjecttypes.h"
#include "zrkingfisherobjecttypes.h"

namespace zrfsfileutilities_test {
namespace {

using Fu = ZrFsFileUtilities;

// Records the announcements in the order they come.
class RecordingNotice : public ZrFsChangeNotice {
 public:
  // Each call becomes one string, a verb and the path relative to the volume, so a test can
  // compare names and order in a single vector comparison, such as "expect Docs.txt" followed by
  // "withdraw Docs.txt".
  void expectEdit(const ZrFsFilePath& path) override { calls.push_back(L"expect " + path.getRelativePath()); }
  void withdrawLastExpected(const ZrFsFilePath& path) override {
    calls.push_back(L"withdraw " + path.getRelativePath());
  }
  std::vector<std::wstring> calls;
};

// The folder "vol" in the temporary directory plays the volume. The manager's mount table and the
// folder on disk are separate, so a test can take away either one alone and see which of them an
// operation relies on.
class ZrFsFileUtilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The case policy is static and outlives a test. It is reset here and again in TearDown, so
    // that what one test leaves in it cannot reach the next.
    ZrFsCasePolicy::resetForTesting();
    // The same string serves to mount, to unmount and to build every path, so the manager and the
    // paths agree on the root.
    m_root = zr::fromSystemPath(m_dir.path("vol"));
    ::mkdir(m_dir.path("vol").c_str(), 0700);
    m_disks.onMount(m_root, L"VOL-1");
  }
  void TearDown() override { ZrFsCasePolicy::resetForTesting(); }

  // For the calls that take a path object and the disk manager. The relative part must come
  // without a leading slash, since one is added here.
  ZrFsFilePath path(const std::wstring& relative) { return ZrFsFilePath(m_root + L"/" + relative, &m_disks); }
  std::string native(const std::string& relative) { return m_dir.path("vol/" + relative); }
  // For the calls that take a plain wide path and no disk manager, such as setFileAttributes and
  // canOpenFile.
  std::wstring full(const std::string& relative) { return zr::fromSystemPath(native(relative)); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the caller stats or moves it. An existing file is overwritten.
  void writeFile(const std::string& relative, const std::string& content = "x") {
    std::ofstream(native(relative)) << content;
  }
  // Support depends on the file system under the temporary directory, so a real attribute is set
  // on a scratch file. The file is removed whatever the answer, so it does not stay among the
  // test's own items.
  bool hasUserXattrs() {
    writeFile("probe");
    const bool ok = ::setxattr(native("probe").c_str(), "user.probe", "1", 1, 0) == 0;
    ::unlink(native("probe").c_str());
    return ok;
  }

  zrtest::TempDir m_dir;
  zrtest::FakeDiskProbe m_probe;
  // Built on m_probe, so it must be declared after it: members are constructed in this order and
  // destroyed in reverse.
  ZrFsDiskManager m_disks{m_probe};
  std::wstring m_root;
};

// Each kind of item, as the engine's stat reads it: what is taken, what is
// refused, and the attributes of what is taken.
TEST_F(ZrFsFileUtilitiesTest, TheStatOfEachKindOfItem) {
  writeFile("plain.txt", "12345");
  writeFile("locked.txt");
  ::chmod(native("locked.txt").c_str(), 0444);
  writeFile(".profile");
  ::mkdir(native("folder").c_str(), 0700);
  ::symlink(native("plain.txt").c_str(), native("link").c_str());
  ::mkfifo(native("pipe").c_str(), 0600);

  // For a refused or missing item the expected attributes are 0: the info object is new in each
  // round, so this shows that nothing was filled in.
  struct Case {
    std::wstring name;
    ZrFsStatus status;
    uint32_t attributes;
  };
  const std::vector<Case> cases = {
      {L"plain.txt", ZR_FS_OK, Fu::kAttributeNormal},
      {L"locked.txt", ZR_FS_OK, Fu::kAttributeReadOnly},
      {L".profile", ZR_FS_OK, Fu::kAttributeHidden},
      {L"folder", ZR_FS_OK, Fu::kAttributeDirectory},
      {L"link", ZR_FS_EXCLUDED, 0},
      {L"pipe", ZR_FS_EXCLUDED, 0},
      {L"missing", ZR_FS_NOT_FOUND, 0},
  };
  // Opened before the loop so that it sees the lines logged by the lookups, and at info level,
  // where the exclusions are written.
  zrtest::LogCapture capture(zrGetLogger(L"fs.fileutilities"), ZR_LOG_INFO);
  int taken = 0;
  for (const Case& c : cases) {
    ZrFsInfo info;
    EXPECT_EQ(Fu::lstatFsPath(path(c.name), info, &m_disks), c.status) << c.name;
    EXPECT_EQ(info.getAttributes(), c.attributes) << c.name;
    if (c.status == ZR_FS_OK) ++taken;
  }
  // Counts the accepted rows of the table (plain.txt, locked.txt, .profile and folder), so a row
  // whose expected status is edited by mistake shows up here.
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"excluding \"" + full("link") + L"\": 1024"), 1u);
  // Matched as a substring of the logged message, so the text here has to follow the message
  // letter for letter.
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"has unknow attributes"), 1u);

  // What a taken file's record holds.
  ZrFsInfo info;
  ASSERT_EQ(Fu::lstatFsPath(path(L"plain.txt"), info, &m_disks), ZR_FS_OK);
  struct stat st {};
  // The expected inode, device and time come from the system's own stat, not from the code under
  // test. The size, 5, is the length of "12345".
  ASSERT_EQ(::stat(native("plain.txt").c_str(), &st), 0);
  EXPECT_EQ(info.getPath(), path(L"plain.txt"));
  EXPECT_EQ(info.getFileSize(), 5);
  EXPECT_EQ(info.getFsId(), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(info.getFsDev(), static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(info.getLastWriteTime(), static_cast<int64_t>(st.st_mtime));
  EXPECT_TRUE(info.isFile());
  ZrFsInfo folder;
  ASSERT_EQ(Fu::lstatFsPath(path(L"folder"), folder, &m_disks), ZR_FS_OK);
  // A folder's size is recorded as 0, whatever st_size the file system reports for the directory.
  EXPECT_EQ(folder.getFileSize(), 0);
  EXPECT_FALSE(folder.isFile());
}

// When the volume goes, every operation says "drive not mounted", never
// "not found", so the engine keeps the records of the removable drive.
TEST_F(ZrFsFileUtilitiesTest, AVolumeThatIsNotMountedIsNeverAMissingFile) {
  writeFile("a.txt");
  ::mkdir(native("dir").c_str(), 0700);
  // Both paths are built while the volume is still mounted; the alias of this one later names
  // targets on the volume after it has gone.
  const ZrFsFilePath file = path(L"a.txt");
  const ZrFsFilePath dir = path(L"dir");
  ZrFsInfo info;
  // Shows that the lookup works first, so that the refusals below can only come from the unmount.
  ASSERT_EQ(Fu::lstatFsPath(file, info, &m_disks), ZR_FS_OK);

  // Only the manager's table changes. The folder and its files are still on disk, so a call that
  // went straight to the file system would succeed and fail the test.
  m_disks.onUnmount(m_root);
  ZrFileStat stat;
  // Two kinds of result are in use: statFsPath and the move, copy and remove calls return a
  // number, while lstatFsPath and getCanonicalPathStatus return a ZrFsStatus. Each has its own
  // value for a drive that is not mounted.
  EXPECT_EQ(Fu::statFsPath(file, stat, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::lstatFsPath(file, info, &m_disks), ZR_FS_DRIVE_NOT_MOUNTED);
  EXPECT_EQ(Fu::moveFsPath(file, path(L"b.txt"), 0, &m_disks), Fu::kDriveNotMounted);
  // The target is made from the alias and a relative path instead of a full path, so it names the
  // volume without the mount table having to resolve it.
  EXPECT_EQ(Fu::moveFsPath(file, ZrFsFilePath(file.getAlias(), L"b.txt"), 0, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::copyFsPath(file, ZrFsFilePath(file.getAlias(), L"c.txt"), &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::mkdirFsPath(ZrFsFilePath(file.getAlias(), L"new"), false, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::rmdirFsPath(dir, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::unlinkFsPath(file, &m_disks), Fu::kDriveNotMounted);
  std::wstring out;
  EXPECT_EQ(Fu::getCanonicalPathStatus(out, file, L"test", &m_disks), ZR_FS_DRIVE_NOT_MOUNTED);
  // Nothing was touched on the disk.
  struct stat st {};
  EXPECT_EQ(::stat(native("a.txt").c_str(), &st), 0);
  EXPECT_EQ(::stat(native("dir").c_str(), &st), 0);

  // The mount point gone before the mount table says so (a pulled stick):
  // the missing item is the missing drive too.
  m_disks.onMount(m_root, L"VOL-1");
  // The reverse of the case above: the table says mounted but the folder is gone. The system can
  // only report a missing file, and the code has to turn that into a missing drive.
  ASSERT_EQ(::rename(native("").c_str(), m_dir.path("away").c_str()), 0);
  EXPECT_EQ(Fu::statFsPath(file, stat, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::lstatFsPath(file, info, &m_disks), ZR_FS_DRIVE_NOT_MOUNTED);
  EXPECT_EQ(Fu::unlinkFsPath(file, &m_disks), Fu::kDriveNotMounted);
  EXPECT_EQ(Fu::rmdirFsPath(dir, &m_disks), Fu::kDriveNotMounted);
  // Put back so that the checks below run with both the table entry and the folder present.
  // Otherwise gone.txt would count as a missing drive too.
  ASSERT_EQ(::rename(m_dir.path("away").c_str(), native("").c_str()), 0);

  // On a mounted volume a missing item is what it is.

  EXPECT_EQ(Fu::lstatFsPath(path(L"gone.txt"), info, &m_disks), ZR_FS_NOT_FOUND);
  EXPECT_EQ(Fu::unlinkFsPath(path(L"gone.txt"), &m_disks), 2);
}

// Moving, copying and creating folders onto a name that is taken. The steps share a.txt and b.txt,
// so their order matters: the refusals must leave both files intact for the replacing move.
TEST_F(ZrFsFileUtilitiesTest, MovesKeepAnExistingTargetUnlessAskedToReplaceIt) {
  writeFile("a.txt", "new");
  writeFile("b.txt", "old");
  // The refusal codes differ by operation, 183 from a move and 17 from a copy, so a caller cannot
  // test for a single value.
  EXPECT_EQ(Fu::moveFsPath(path(L"a.txt"), path(L"b.txt"), 0, &m_disks), 183);
  EXPECT_EQ(Fu::copyFsPath(path(L"a.txt"), path(L"b.txt"), &m_disks), 17);
  std::string content;
  std::ifstream(native("b.txt")) >> content;
  EXPECT_EQ(content, "old");
  EXPECT_EQ(Fu::moveFsPath(path(L"a.txt"), path(L"b.txt"), Fu::kMoveReplaceExisting, &m_disks), 0);
  // If b.txt could not be opened, content would keep "old" from the first read and the check below
  // would fail, so a lost target does not pass unnoticed.
  std::ifstream(native("b.txt")) >> content;
  EXPECT_EQ(content, "new");
  // With true the missing parent x is created as well. Asking again for a folder that exists is
  // reported as 17, not as success.
  EXPECT_EQ(Fu::mkdirFsPath(path(L"x/y"), true, &m_disks), 0);
  EXPECT_EQ(Fu::mkdirFsPath(path(L"x/y"), true, &m_disks), 17);
  EXPECT_EQ(Fu::rmdirFsPath(path(L"x/y"), &m_disks), 0);
}

// The bits without a home in the mode or the name live in the user
// extended attribute; a folder keeps its write bit; a dot name stays
// hidden whatever is asked.
TEST_F(ZrFsFileUtilitiesTest, AttributesLiveInTheModeTheNameAndTheUserXattr) {
  if (!hasUserXattrs()) GTEST_SKIP() << "no user extended attributes here";
  writeFile("a.txt");
  writeFile(".dot");
  ::mkdir(native("dir").c_str(), 0700);
  // Rows run in order, and each set replaces the whole word. On a.txt, read-only and system are
  // gone once hidden and archive are set, and archive is not read back. The row with 0 clears the
  // rest, which the check for a leftover attribute further down needs.
  struct Case {
    std::string name;
    uint32_t set;
    uint32_t read;
  };
  const std::vector<Case> cases = {
      {"a.txt", Fu::kAttributeReadOnly | Fu::kAttributeSystem, Fu::kAttributeReadOnly | Fu::kAttributeSystem},
      {"a.txt", Fu::kAttributeHidden | Fu::kAttributeArchive, Fu::kAttributeHidden},
      {"a.txt", 0, Fu::kAttributeNormal},
      {".dot", 0, Fu::kAttributeHidden},
      {"dir", Fu::kAttributeReadOnly | Fu::kAttributeSystem, Fu::kAttributeDirectory | Fu::kAttributeSystem},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Fu::setFileAttributes(full(c.name), c.set), 0) << c.name;
    uint32_t attributes = 0;
    ASSERT_EQ(Fu::getFileAttributes(full(c.name), attributes), 0);
    EXPECT_EQ(attributes, c.read) << c.name << " set " << c.set;
  }
  struct stat st {};
  ASSERT_EQ(::stat(native("dir").c_str(), &st), 0);
  // The folder was asked to be read-only, yet its owner's write bit is still there, which is why
  // the table expects only directory and system for it.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  // Nothing is left behind once the bits are cleared.
  EXPECT_LT(::getxattr(native("a.txt").c_str(), Fu::kAttributesXattr, nullptr, 0), 0);

  // Deliberately holds more than the disk does, which gets read-only alone. That archive survives
  // the call shows that clearReadOnly takes one bit out of the caller's word and does not read the
  // word afresh from the file.
  uint32_t attributes = Fu::kAttributeReadOnly | Fu::kAttributeArchive;
  ASSERT_EQ(Fu::setFileAttributes(full("a.txt"), Fu::kAttributeReadOnly), 0);
  EXPECT_TRUE(Fu::clearReadOnly(full("a.txt"), attributes));
  EXPECT_EQ(attributes, Fu::kAttributeArchive);
  ASSERT_EQ(::stat(native("a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);

  // Encryption and compression have no counterpart: asked for, nothing
  // changes.
  attributes = Fu::kAttributeNormal;
  // False here means that nothing was changed, and the caller's word stays as it was. The same
  // holds for decryption with the encrypted bit set, so that bit is still in the word at the end.
  EXPECT_FALSE(Fu::encryptFile(full("a.txt"), attributes));
  EXPECT_FALSE(Fu::compressFile(full("a.txt"), attributes));
  attributes |= Fu::kAttributeEncrypted;
  EXPECT_FALSE(Fu::decryptFile(full("a.txt"), attributes));
  EXPECT_EQ(attributes, Fu::kAttributeNormal | Fu::kAttributeEncrypted);
}

// Follows one file through a request with nothing to do, one that is partly applied and one that
// fails, checking the record in memory, the disk, the database and the announcements. Each stage
// starts from the record the previous one left.
TEST_F(ZrFsFileUtilitiesTest, DatastoreAttributesAreAppliedAnnouncedAndRecorded) {
  if (!hasUserXattrs()) GTEST_SKIP() << "no user extended attributes here";
  zrRegisterFsLinkObjectTypes();
  zrRegisterKingfisherObjectTypes();
  writeFile("Docs.txt");
  const ZrFsFilePath file = path(L"Docs.txt");
  ZrFsInfo record;
  ASSERT_EQ(Fu::lstatFsPath(file, record, &m_disks), ZR_FS_OK);
  record.setDsId(ZrDsId(L"/zr/1/1_7"));
  // The database lives in "data", beside the volume's folder and not inside it.
  ZrFsDb db(ZrPath(zr::fromSystemPath(m_dir.path("data"))), nullptr);
  ASSERT_TRUE(db.initialize());

  ZrFolder object;
  RecordingNotice notice;
  // Nothing asked, nothing done: no attribute word, or the record's own.
  object.setAttributeWord(0);
  // True means that nothing is left to do, not that something changed: both requests return it
  // without an announcement.
  EXPECT_TRUE(Fu::applyDatastoreAttributes(object, record, file, true, &notice, &db, &m_disks));
  object.setAttributeWord(record.getAttributes());
  EXPECT_TRUE(Fu::applyDatastoreAttributes(object, record, file, true, &notice, &db, &m_disks));
  EXPECT_TRUE(notice.calls.empty());

  // Read-only and system from another computer; encryption has no
  // counterpart here and is left out; the archive bit is not the
  // datastore's to give.
  object.setAttributeWord(Fu::kAttributeReadOnly | Fu::kAttributeSystem | Fu::kAttributeEncrypted |
                          Fu::kAttributeArchive);
  ASSERT_TRUE(Fu::applyDatastoreAttributes(object, record, file, true, &notice, &db, &m_disks));
  const uint32_t applied = Fu::kAttributeReadOnly | Fu::kAttributeSystem;
  // Of the four bits asked for, two remain. The same value must be found in the caller's record,
  // on the disk and in the stored row, or a later comparison would see a change that nobody made.
  EXPECT_EQ(record.getAttributes(), applied);
  uint32_t onDisk = 0;
  ASSERT_EQ(Fu::getFileAttributes(full("Docs.txt"), onDisk), 0);
  EXPECT_EQ(onDisk, applied);
  // The announcement comes first and is withdrawn even after success. There is one pair for the
  // whole word, not one for each bit.
  EXPECT_EQ(notice.calls, (std::vector<std::wstring>{L"expect Docs.txt", L"withdraw Docs.txt"}));
  std::unique_ptr<ZrFsInfo> stored;
  ASSERT_EQ(db.getFsInfo(file, stored), DBS_SUCCESS);
  EXPECT_EQ(stored->getAttributes(), applied);

  // A file that is gone: the announcement is still withdrawn, nothing saved.
  notice.calls.clear();
  ::unlink(native("Docs.txt").c_str());
  // Must differ from the record, which now holds read-only and system. An equal word would return
  // true early and never reach the missing file.
  object.setAttributeWord(Fu::kAttributeNormal);
  EXPECT_FALSE(Fu::applyDatastoreAttributes(object, record, file, true, &notice, &db, &m_disks));
  EXPECT_EQ(notice.calls, (std::vector<std::wstring>{L"expect Docs.txt", L"withdraw Docs.txt"}));
  // The failed call leaves the record at the attributes last applied, not at the normal ones asked
  // for.
  EXPECT_EQ(record.getAttributes(), applied);
}

TEST_F(ZrFsFileUtilitiesTest, TimesFileIndexesOpensAndLongPaths) {
  writeFile("a.txt");
  ::mkdir(native("Sub").c_str(), 0700);
  writeFile("Sub/b.txt");
  ::symlink(native("a.txt").c_str(), native("link").c_str());

  EXPECT_EQ(Fu::setLastModifiedTime(full("a.txt"), 1500000000), ZR_FS_OK);
  struct stat st {};
  ASSERT_EQ(::stat(native("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  zrtest::LogCapture capture(zrGetLogger(L"fs.fileutilities"), ZR_LOG_INFO);
  EXPECT_EQ(Fu::setLastModifiedTime(full("gone.txt"), 1500000000), ZR_FS_NOT_FOUND);

  struct stat b {};
  ASSERT_EQ(::stat(native("Sub/b.txt").c_str(), &b), 0);
  ZrFsFilePath found;
  // The index is the inode number that stat reports, and the search returns the path of the item
  // that has it.
  EXPECT_TRUE(Fu::findByFileIndex(path(L"Sub"), static_cast<int64_t>(b.st_ino), found, &m_disks));
  EXPECT_EQ(found, path(L"Sub/b.txt"));
  // This is the inode of a.txt, which exists on the volume but outside Sub, so the search does not
  // go beyond the folder it is given.
  EXPECT_FALSE(Fu::findByFileIndex(path(L"Sub"), static_cast<int64_t>(st.st_ino), found, &m_disks));

  EXPECT_TRUE(Fu::canOpenFile(full("a.txt")));
  EXPECT_TRUE(Fu::canOpenFile(full("Sub")));
  // The link's target exists and can be opened, so the refusal is about the link itself. Folders,
  // by contrast, are accepted.
  EXPECT_FALSE(Fu::canOpenFile(full("link")));
  EXPECT_FALSE(Fu::canOpenFile(full("gone.txt")));
  EXPECT_EQ(zrtest::countLinesContaining(capture.messages(), L"excluding \"" + full("link") + L"\": failed CreateFile"),
            1u);

  std::wstring out;
  // Returns the length of the result, with 0 for failure. On failure the output is emptied too: it
  // still holds the path of b.txt when the missing item is asked for.
  EXPECT_EQ(Fu::expandLongPath(full("Sub/b.txt"), out), full("Sub/b.txt").size());
  EXPECT_EQ(out, full("Sub/b.txt"));
  EXPECT_EQ(Fu::expandLongPath(full("Sub/missing"), out), 0u);
  EXPECT_TRUE(out.empty());
  // Paths without a folder and network paths are left as they are.
  EXPECT_EQ(Fu::expandLongPath(L"name", out), 4u);
  EXPECT_EQ(out, L"name");
  EXPECT_EQ(Fu::expandLongPath(L"//server/share/x", out), 16u);
  EXPECT_EQ(out, L"//server/share/x");
  // The opposite convention to expandLongPath: here 0 is success and a missing item gives 2, so
  // the two results must not be tested in the same way.
  EXPECT_EQ(Fu::getLongPathName(out, full("Sub/b.txt")), 0);
  EXPECT_EQ(out, full("Sub/b.txt"));
  EXPECT_EQ(Fu::getLongPathName(out, full("Sub/missing")), 2);
}

}  // namespace
}  // namespace zrfsfileutilities_test

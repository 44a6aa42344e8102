// Validation of a client's file group: one head revision per volume, every
// head a parsable version key; and the verification callback that fails a
// client volume's save of a group that breaks either rule.

#include "filegroup/zrfilegroupvalidation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exception/zrexception.h"
#include "filegroup/zrfilegroup.h"
#include "localvolume/zrclientfilegroupverificationcallback.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "record/zrrecord.h"
#include "test_support/zrcapturingappender.h"

namespace zrfilegroupvalidation_test {
namespace {

using namespace zrlocalvolumetest;

// Builds file group records from pairs of version key and previous key, and checks them on two
// levels. The first test hands the records to the validation function and compares its verdict and
// its last log message. The second registers the verification callback on a seeded volume, saves a
// valid and then an invalid group under the same path, and reads the stored record back after each
// save. It ends by calling the callback directly, to see its exception, its log lines and its
// result for a valid group.
const ZrDsId kGroupPath(L"/zr/12/g1");

// A group whose "global_map" holds each (key, previous key) as a version.
std::unique_ptr<ZrFileGroup> groupOf(const std::vector<std::pair<std::wstring, std::wstring>>& versions) {
  auto group = std::make_unique<ZrFileGroup>();
  group->setDsId(kGroupPath);
  // The order of the pairs does not matter, but a key given twice keeps only the later pair,
  // because the map entry is overwritten.
  for (const auto& [key, previous] : versions) {
    ZrFileInfo info;
    info.setTotalSize(1);
    info.setPreviousKey(previous);
    group->getGlobalMap()[key] = info;
  }
  return group;
}

ZrRecord recordOf(const std::vector<std::pair<std::wstring, std::wstring>>& versions) {
  return groupOf(versions)->getRecord();
}

TEST(ZrFileGroupValidationTest, OneHeadPerVolumeAndParsableKeys) {
  prepareTypes();
  const std::wstring id = kGroupPath.getPath();
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, std::wstring>> versions;
    bool valid;
    std::wstring line;
  };
  // A head is a version that no other version names as its previous one, and the number after "!"
  // is its volume. In "one chain", "!3_9" names "!3_7", which leaves one head. With three unlinked
  // versions, "!3_7" and "!3_9" collide in volume 3, while "!5_1" is the sole head of volume 5.
  const std::vector<Case> cases = {
      {"heads from volumes 3 and 5",
       {{L"!3_7", L""}, {L"!5_2", L""}},
       true,
       L"validateClientFileGroup: 2 head revisions in " + id},
      {"one chain", {{L"!3_7", L""}, {L"!3_9", L"!3_7"}}, true, L"validateClientFileGroup: 1 head revisions in " + id},
      {"no versions", {}, true, L"validateClientFileGroup: 0 head revisions in " + id},
      {"two heads from volume 3",
       {{L"!3_7", L""}, {L"!3_9", L""}, {L"!5_1", L""}},
       false,
       L"validateClientFileGroup: " + id + L" has multiple head revisions from volume 3"},
      {"a head that is no version key",
       {{L"!3_7", L""}, {L"!x1", L""}},
       false,
       L"validateClientFileGroup: Bad file version in " + id + L": !x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to be open before the call, and at this low level, to take in the head count
    // of a valid group as well as the complaint about an invalid one.
    zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_DEBUG2);
    EXPECT_EQ(validateClientFileGroup(recordOf(c.versions)), c.valid);
    const std::vector<std::wstring> messages = capture.messages();
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().ends_with(c.line)) << messages.back();
  }
}

// The callback on a client volume: a valid group is saved, one with two
// heads from one volume fails the save and leaves the stored group as it was.
TEST(ZrClientFileGroupVerificationCallbackTest, FailsTheSaveOfAnInvalidGroup) {
  prepareTypes();
  MemStore store;
  VolumeRig rig;
  ZrLocalVolume& volume = openSeeded(rig, store, 7, false, {{kGroupPath, recordOf({{L"!3_7", L""}, {L"!5_2", L""}})}});
  // The callback goes in after the seeding, so it is the saves below that it judges.
  volume.registerPostConflictResolutionCallback(ZrFileGroup::getFileGroupObjectType(),
                                                std::make_unique<ZrClientFileGroupVerificationCallback>());
  const ZrAuthToken token = plainUser(12);

  // "!3_8" follows "!3_7", so volume 3 still has one head: the heads move from "!3_7" and "!5_2"
  // to "!3_8" and "!5_2".
  std::unique_ptr<ZrFileGroup> valid = groupOf({{L"!3_7", L""}, {L"!5_2", L""}, {L"!3_8", L"!3_7"}});
  ZrRecord validRecord = valid->getRecord();
  EXPECT_EQ(volume.saveRecord(token, validRecord, 0), ZrVolume::OK);
  std::unique_ptr<ZrRecord> stored = storedRecord(volume, kGroupPath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ZrFileGroup::getHeadRevisions(*stored), (ZrFileGroup::KeySet{L"!3_8", L"!5_2"}));

  // "!3_9" has no previous key and no successor, so it is a second head of volume 3 beside "!3_8".
  std::unique_ptr<ZrFileGroup> invalid = groupOf({{L"!3_7", L""}, {L"!5_2", L""}, {L"!3_8", L"!3_7"}, {L"!3_9", L""}});
  ZrRecord invalidRecord = invalid->getRecord();
  // A try block instead of EXPECT_THROW, because the message is examined too.
  try {
    (void)volume.saveRecord(token, invalidRecord, 0);
    ADD_FAILURE() << "the save of an invalid group went through";
  } catch (const ZrException& e) {
    EXPECT_NE(e.message().find(L"Validation failed for file group @ " + kGroupPath.getPath()), std::wstring::npos)
        << e.message();
  }
  // The record is fetched again: the heads of the last valid save must still be there, without
  // "!3_9".
  stored = storedRecord(volume, kGroupPath);
  ASSERT_TRUE(stored);
  EXPECT_EQ(ZrFileGroup::getHeadRevisions(*stored), (ZrFileGroup::KeySet{L"!3_8", L"!5_2"}));

  // The callback itself throws the datastore exception, logging the throw
  // with its source position.
  ZrClientFileGroupVerificationCallback callback;
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_ERROR);
  EXPECT_THROW(callback.afterResolution(invalidRecord, volume, token, nullptr, false), ZrDatastoreException);
  EXPECT_TRUE(zrtest::anyLineContains(capture.lines(), L"zrclientfilegroupverificationcallback.cpp:"));
  EXPECT_TRUE(zrtest::anyLineContains(
      capture.lines(), L"THROW: ZrDatastoreException: Validation failed for file group @ " + kGroupPath.getPath()));
  // False is not a verdict of "invalid" here: an invalid group throws, and a valid one returns
  // false.
  EXPECT_FALSE(callback.afterResolution(validRecord, volume, token, nullptr, false));
}

}  // namespace
}  // namespace zrfilegroupvalidation_test

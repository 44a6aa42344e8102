#include "filegroup/zrclientconflictresolver.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrpruningexemption.h"
#include "log/zrlog.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrfilegrouprecord.h"
#include "text/zrunicode.h"

namespace zrclientconflictresolver_test {
namespace {

constexpr wchar_t kGroupId[] = L"/zr/12/5_678";

// One version of a group: its key, previous key and marks.
struct Version {
  explicit Version(std::wstring k, std::optional<std::wstring> p = std::nullopt)
      : key(std::move(k)), previous(std::move(p)) {}
  // "did_conflict_resolution"
  Version& fromResolution() {
    resolved = true;
    return *this;
  }
  Version& relinkedTo(const std::wstring& k) {
    localPrevious = k;
    return *this;
  }
  // "not_head_revision"
  Version& dead() {
    notHead = true;
    return *this;
  }
  // The field's deleted mark.
  Version& removed() {
    deleted = true;
    return *this;
  }

  std::wstring key;
  std::optional<std::wstring> previous;
  bool resolved = false;
  std::optional<std::wstring> localPrevious;
  bool notHead = false;
  bool deleted = false;
};

// A stored file-group record: an id, an optional last key, the versions in
// "global_map" (each exempt from pruning before the call, to show that the
// call starts from scratch) and optional pruned counters by volume.
class GroupBuilder {
 public:
  GroupBuilder() { ZrDatastoreObject::writeDsId(m_group, ZrDsId(kGroupId)); }
  GroupBuilder& lastKey(const std::wstring& key) {
    m_group.getField("last_key").setString(key, 0);
    return *this;
  }
  GroupBuilder& version(const Version& v) {
    ZrRecord info = entry(v.key);
    if (v.previous) info.getField("previous_key").setString(*v.previous, 0);
    if (v.localPrevious) info.getField("local_previous_key").setString(*v.localPrevious, ZrRecordField::kLocal);
    if (v.resolved) info.getField("did_conflict_resolution").setBool(true, 0);
    if (v.notHead) info.getField("not_head_revision").setBool(true, 0);
    info.getField("temp_do_not_prune").setBool(true, ZrRecordField::kManuallyResolved);
    if (v.deleted) map().lookupField(zr::toNarrow(v.key).c_str()).setFlags(ZrRecordField::kNotPersisted);
    return *this;
  }
  // A "global_map" entry that holds a plain value instead of a version.
  GroupBuilder& plain(const std::wstring& key) {
    map().getField(zr::toNarrow(key).c_str()).setString(L"not a version", 0);
    return *this;
  }
  // A sub-record whose name is not a version key.
  GroupBuilder& other(const std::wstring& name) {
    entry(name);
    return *this;
  }
  GroupBuilder& pruned(const char* volume, int64_t counter) {
    zrtest::boundSubRecord(m_group, "pruned_versions").getField(volume).setInt64(counter, 0);
    return *this;
  }
  const ZrRecord& record() const { return m_group; }

 private:
  ZrRecord map() { return zrtest::boundSubRecord(m_group, "global_map"); }
  ZrRecord entry(const std::wstring& key) { return zrtest::versionEntry(m_group, key); }
  ZrRecord m_group;
};

// Each version's "temp_do_not_prune": its value, or nothing when the field is
// missing or was not written with the manually-resolved flag only.
std::optional<bool> exemption(const ZrRecord& group, const std::wstring& key) {
  ZrRecord version(ZrRecord::kUnbound);
  if (!ZrFileGroup::getVersionRecord(group, key, version)) return std::nullopt;
  const ZrRecordField field = version.lookupField("temp_do_not_prune");
  bool value = false;
  if (!field.isValid() || !field.getBool(value) || field.getFlags() != ZrRecordField::kManuallyResolved) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::wstring> lastKey(const ZrRecord& group, uint8_t* flags = nullptr) {
  const ZrRecordField field = group.lookupField("last_key");
  std::wstring key;
  if (!field.isValid() || !field.getString(key)) return std::nullopt;
  if (flags) *flags = field.getFlags();
  return key;
}

// The sole head a new record's last key comes from is the one key of the
// head set when it holds exactly one; otherwise there is none.
void expectSoleHeadAgreesWithHeads(const ZrRecord& group, const char* name) {
  const ZrFileGroup::KeySet heads = ZrFileGroup::getHeadRevisions(group);
  std::wstring sole = L"untouched";
  EXPECT_EQ(ZrFileGroup::getSoleHeadRevision(group, sole), heads.size() == 1) << name;
  EXPECT_EQ(sole, heads.size() == 1 ? *heads.begin() : std::wstring(L"untouched")) << name;
}

TEST(ClientConflictResolverTest, ChoosesTheLastKeyAndExemptsResolvedHeads) {
  struct Case {
    const char* name;
    GroupBuilder group;
    std::wstring expectedLastKey;
    std::set<std::wstring> exempt;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one head", GroupBuilder().version(Version(L"!1_1")).version(Version(L"!1_2", L"!1_1")), L"!1_2", {}});
  cases.push_back({"a lone head is chosen even when it came from a resolution",
                   GroupBuilder().version(Version(L"!1_1")).version(Version(L"!1_2", L"!1_1").fromResolution()),
                   L"!1_2",
                   {}});
  cases.push_back({"two heads from two computers: the later key",
                   GroupBuilder()
                       .lastKey(L"!1_2")
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1"))
                       .version(Version(L"!2_5", L"!1_1")),
                   L"!2_5",
                   {}});
  cases.push_back({"a resolved head is exempt and never chosen",
                   GroupBuilder()
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1"))
                       .version(Version(L"!2_5", L"!1_1").fromResolution())
                       .version(Version(L"!3_1", L"!1_1").fromResolution()),
                   L"!1_2",
                   {L"!2_5", L"!3_1"}});
  cases.push_back({"every head resolved: empty last key",
                   GroupBuilder()
                       .lastKey(L"!1_1")
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1").fromResolution())
                       .version(Version(L"!2_5", L"!1_1").fromResolution()),
                   L"",
                   {L"!1_2", L"!2_5"}});
  cases.push_back({"the local previous key hides the predecessor, not the previous key",
                   GroupBuilder()
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1"))
                       .version(Version(L"!1_3", L"!1_2").fromResolution().relinkedTo(L"!1_1")),
                   L"!1_2",
                   {L"!1_3"}});
  cases.push_back({"branched, dead and pruned versions are no heads",
                   GroupBuilder()
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1"))
                       .version(Version(L"!2_1", L"!branch"))
                       .version(Version(L"!3_1", L"!1_1"))
                       .version(Version(L"!4_1", L"!1_1").dead())
                       .pruned("3", 1)
                       .pruned("1", 1),
                   L"!1_2",
                   {}});
  cases.push_back({"a deleted version is no head and hides nothing",
                   GroupBuilder().version(Version(L"!1_1")).version(Version(L"!1_2", L"!1_1").removed()),
                   L"!1_1",
                   {}});
  cases.push_back({"fields that are not versions are ignored",
                   GroupBuilder()
                       .version(Version(L"!1_1"))
                       .version(Version(L"!1_2", L"!1_1"))
                       .version(Version(L"!2_5", L"!1_1").fromResolution())
                       .plain(L"!9_9")
                       .other(L"zz"),
                   L"!1_2",
                   {L"!2_5"}});

  for (Case& c : cases) {
    ZrRecord group = c.group.record();
    expectSoleHeadAgreesWithHeads(group, c.name);
    resolveClientConflicts(group);
    uint8_t flags = 0;
    EXPECT_EQ(lastKey(group, &flags), c.expectedLastKey) << c.name;
    EXPECT_EQ(flags, ZrRecordField::kLocal | ZrRecordField::kManuallyResolved) << c.name;

    ZrRecord versions(ZrRecord::kUnbound);
    ASSERT_TRUE(group.lookupField("global_map").getRecord(versions)) << c.name;
    for (ZrRecordFieldIterator it = versions.beginFields(); it.hasNext(); ++it) {
      it.next();
      if (it.field().getType() != ZrValue::kRecord) continue;
      const std::wstring key = zr::fromNarrow(it.field().getName());
      EXPECT_EQ(exemption(group, key), c.exempt.count(key) == 1) << c.name << ": " << zr::toNarrow(key);
    }
  }
}

TEST(ClientConflictResolverTest, WithoutAHeadKeepsTheLastKeyButClearsExemptions) {
  // A chain that loops back on itself has no head.
  ZrRecord looped = GroupBuilder()
                        .lastKey(L"!1_1")
                        .version(Version(L"!1_1", L"!1_2"))
                        .version(Version(L"!1_2", L"!1_1").fromResolution())
                        .record();
  expectSoleHeadAgreesWithHeads(looped, "looped");
  resolveClientConflicts(looped);
  EXPECT_EQ(lastKey(looped), L"!1_1");
  EXPECT_EQ(exemption(looped, L"!1_1"), false);
  EXPECT_EQ(exemption(looped, L"!1_2"), false);

  // No version map at all: nothing is written.
  ZrRecord bare = GroupBuilder().record();
  resolveClientConflicts(bare);
  EXPECT_EQ(lastKey(bare), std::nullopt);
  EXPECT_FALSE(bare.lookupField("global_map").isValid());
}

TEST(ClientConflictResolverTest, LogsEachDecision) {
  const std::wstring id = kGroupId;
  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group.conflict_resolution"), ZR_LOG_DEBUG3);

  ZrRecord two = GroupBuilder()
                     .version(Version(L"!1_1"))
                     .version(Version(L"!1_2", L"!1_1"))
                     .version(Version(L"!2_5", L"!1_1").fromResolution())
                     .record();
  resolveClientConflicts(two);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{
                                    L"resolveClientConflicts: considering head revision !1_2",
                                    L"resolveClientConflicts: considering head revision !2_5",
                                    L"Exempting " + id + L":!2_5 from pruning for now",
                                    L"Setting last key for " + id + L" to !1_2",
                                }));

  capture.clear();
  ZrRecord one = GroupBuilder().version(Version(L"!1_1")).record();
  resolveClientConflicts(one);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"resolveClientConflicts: only one head revision: !1_1",
                                                           L"Setting last key for " + id + L" to !1_1"}));

  capture.clear();
  ZrRecord none = GroupBuilder().record();
  resolveClientConflicts(none);
  EXPECT_EQ(capture.messages(), (std::vector<std::wstring>{L"No head revisions for " + id}));
}

TEST(PruningExemptionTest, ExemptsOnlyAnExistingVersion) {
  ZrRecord group = GroupBuilder().version(Version(L"!1_1")).version(Version(L"!1_2", L"!1_1")).plain(L"!9_9").record();
  markAllNotExemptFromPruning(group);

  zrtest::LogCapture capture(zrGetLogger(L"datastore.file.group"), ZR_LOG_ERROR);
  temporarilyExemptFileFromPruning(L"!1_3", group);  // no such version
  temporarilyExemptFileFromPruning(L"!9_9", group);  // not a version record
  temporarilyExemptFileFromPruning(L"!1_2", group);
  EXPECT_EQ(exemption(group, L"!1_1"), false);
  EXPECT_EQ(exemption(group, L"!1_2"), true);
  EXPECT_EQ(exemption(group, L"!1_3"), std::nullopt);

  ZrRecord bare = GroupBuilder().record();
  temporarilyExemptFileFromPruning(L"!1_2", bare);
  markAllNotExemptFromPruning(bare);
  EXPECT_FALSE(bare.lookupField("global_map").isValid());

  const std::vector<std::wstring> errors = capture.messages();
  ASSERT_EQ(errors.size(), 3u);
  const std::wstring id = kGroupId;
  EXPECT_TRUE(
      errors[0].ends_with(L"Unable to load file version !1_3 from " + id + L" in temporarilyExemptFileFromPruning"));
  EXPECT_TRUE(
      errors[1].ends_with(L"Unable to load file version !9_9 from " + id + L" in temporarilyExemptFileFromPruning"));
  EXPECT_TRUE(errors[2].ends_with(L"Unable to load global map from " + id + L" in temporarilyExemptFileFromPruning"));
}

}  // namespace
}  // namespace zrclientconflictresolver_test

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "dsobject/zrdatastoreobject.h"
#include "filegroup/zrbasicprunecheckfactory.h"
#include "filegroup/zrclientprunecheck.h"
#include "filegroup/zrserverprunecheck.h"
#include "object/zrrecordaccess.h"
#include "record/zrrecord.h"
#include "record/zrrecordfield.h"
#include "record/zrvalue.h"
#include "test_support/zrfilegrouprecord.h"
#include "text/zrunicode.h"

namespace zrprunechecks_test {
namespace {

// One version: its previous key and its boolean fields (a field named
// "copy:<id>" goes into "copy_destinations", "source" sets "source_dsid").
struct Version {
  std::wstring key;
  std::wstring previous;
  std::vector<std::pair<std::string, bool>> flags;
};

ZrRecord groupOf(const std::vector<Version>& versions, const std::wstring& lastKey) {
  ZrRecord group;
  ZrDatastoreObject::writeDsId(group, ZrDsId(L"/zr/12/7_99"));
  if (!lastKey.empty()) ZrRecordAccess::setString(group, "last_key", lastKey, ZrRecordAccess::kKeepFlags);
  for (const Version& v : versions) {
    ZrRecord info = zrtest::versionEntry(group, v.key);
    if (!v.previous.empty()) ZrRecordAccess::setString(info, "previous_key", v.previous, ZrRecordAccess::kKeepFlags);
    ZrRecord copies;
    bool hasCopies = false;
    for (const auto& [name, value] : v.flags) {
      if (name.rfind("copy:", 0) == 0) {
        ZrRecordAccess::setBool(copies, name.substr(5).c_str(), value, ZrRecordAccess::kKeepFlags);
        hasCopies = true;
      } else if (name == "source") {
        ZrRecordAccess::setPath(info, "source_dsid", ZrPath(L"/zr/12/7_5"), ZrRecordAccess::kKeepFlags);
      } else {
        ZrRecordAccess::setBool(info, name.c_str(), value, ZrRecordAccess::kKeepFlags);
      }
    }
    if (hasCopies) info.getField("copy_destinations").setRecord(copies, ZrRecordAccess::kKeepFlags);
  }
  return group;
}

// The keys of the group the check prunes, asked in the given order.
template <class Check>
std::vector<std::wstring> pruned(const ZrRecord& group, const std::vector<std::wstring>& keys) {
  ZrBasicPruneCheckFactory<Check> factory;
  std::unique_ptr<ZrPruneCheck> check = factory.create();
  std::vector<std::wstring> out;
  for (const std::wstring& key : keys) {
    if (check->shouldPrune(group, key)) out.push_back(key);
  }
  return out;
}

TEST(ZrPruneChecksTest, AClientKeepsWhatItStillNeeds) {
  // !7_6 is the head; !7_5 the newest version on the server.
  const ZrRecord group = groupOf(
      {
          {L"!7_1", L"", {}},
          {L"!7_2", L"!7_1", {{"temp_do_not_prune", true}}},
          {L"!7_3", L"!7_2", {{"have_local_copy", true}}},
          {L"!7_4", L"!7_3", {{"download_requested", true}, {"present_on_server", true}}},
          {L"!7_5", L"!7_4", {{"present_on_server", true}, {"have_local_copy", false}}},
          {L"!7_6", L"!7_5", {}},
      },
      L"!7_6");
  EXPECT_EQ(pruned<ZrClientPruneCheck>(group, {L"!7_1", L"!7_2", L"!7_3", L"!7_4", L"!7_5", L"!7_6", L"!7_9"}),
            (std::vector<std::wstring>{L"!7_1"}));
  // Without a head nothing is pruned.
  const ZrRecord headless = groupOf({{L"!7_1", L"", {}}, {L"!7_2", L"!7_1", {}}}, L"");
  EXPECT_TRUE(pruned<ZrClientPruneCheck>(headless, {L"!7_1", L"!7_2"}).empty());
}

TEST(ZrPruneChecksTest, AServerKeepsTheHeadItsRecentAncestorsAndWhatOthersNeed) {
  // A chain of ten versions on the server: the head and five ancestors stay.
  std::vector<Version> chain;
  for (int i = 1; i <= 10; ++i) {
    chain.push_back(
        {L"!7_" + std::to_wstring(i), i == 1 ? L"" : L"!7_" + std::to_wstring(i - 1), {{"present_on_server", true}}});
  }
  std::vector<std::wstring> keys;
  for (const Version& v : chain) keys.push_back(v.key);
  EXPECT_EQ(pruned<ZrServerPruneCheck>(groupOf(chain, L"!7_10"), keys),
            (std::vector<std::wstring>{L"!7_1", L"!7_2", L"!7_3", L"!7_4"}));

  // Versions off the chain, each with its reason to stay or go.
  const ZrRecord group = groupOf(
      {
          {L"!7_1", L"", {}},
          {L"!7_2", L"!7_1", {{"present_on_server", true}}},
          {L"!8_1", L"!7_1", {{"immune_from_pruning", true}}},
          {L"!8_2", L"!7_1", {{"copy:/zr/13/1_1", false}}},                                // copy pending
          {L"!8_3", L"!7_1", {{"copy:/zr/13/1_2", false}, {"present_on_server", false}}},  // not on the server
          {L"!8_4", L"!7_1", {{"copy:/zr/13/1_3", true}}},                                 // copies made
          {L"!9_1", L"!branch", {}},                                                       // older branch of 9
          {L"!9_2", L"!branch", {}},                                                       // newest of 9
      },
      L"!7_2");
  EXPECT_EQ(pruned<ZrServerPruneCheck>(
                group, {L"!7_1", L"!7_2", L"!8_1", L"!8_2", L"!8_3", L"!8_4", L"!9_1", L"!9_2", L"!9_7"}),
            (std::vector<std::wstring>{L"!7_1", L"!8_3", L"!8_4", L"!9_1"}));
}

TEST(ZrPruneChecksTest, AServerWalkOfALoopingChainEnds) {
  // !7_2 and !7_3 follow each other and are not on the server: the walk
  // for the preserved versions stops after its bound.
  const ZrRecord group = groupOf({{L"!7_2", L"!7_3", {}}, {L"!7_3", L"!7_2", {}}, {L"!7_4", L"!7_3", {}}}, L"!7_4");
  EXPECT_EQ(pruned<ZrServerPruneCheck>(group, {L"!7_2", L"!7_3", L"!7_4"}),
            (std::vector<std::wstring>{L"!7_2", L"!7_3"}));
}

}  // namespace
}  // namespace zrprunechecks_test

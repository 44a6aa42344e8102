// Conflict names: the candidates of the name generators (earlier suffixes
// cut, names without an extension or with only a leading dot), and the
// search for a free one on disk and in the datastore folder, with the name
// of the other computer, tolerating the object's own id (but not another
// object of the same name), and giving up after 64 candidates.

#include "sync/zrfsconflictnames.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "folder/zrfolder.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "sync/zrnamegenerator.h"
#include "test_support/zrthreadedsuite.h"
#include "workspace/zrworkspace.h"

namespace zrfsconflictnames_test {
namespace {

TEST(ZrNameGeneratorTest, CandidatesCutEarlierSuffixesAndKeepTheExtension) {
  struct Case {
    const wchar_t* base;
    const wchar_t* word;
    const wchar_t* suffix;
    std::vector<std::wstring> candidates;
  };
  const std::wstring from = ZrNameGenerator::kWorkspaceWord;
  // Names of 255 bytes: a candidate gives up the end of the stem to fit.
  const std::wstring longName = std::wstring(251, L'w') + L".txt";
  const std::wstring longStem(255, L'm');
  const Case cases[] = {
      {longName.c_str(),
       L"from ",
       L"Laptop",
       {std::wstring(237, L'w') + L" (from Laptop).txt", std::wstring(233, L'w') + L" (from Laptop - 2).txt"}},
      {longStem.c_str(), L"by ", L"", {std::wstring(251, L'm') + L" (1)"}},
      {L"report.txt", L"from ", L"Laptop", {L"report (from Laptop).txt", L"report (from Laptop - 2).txt"}},
      {L"report (from Laptop - 3).txt", L"from ", L"Laptop", {L"report (from Laptop).txt"}},
      {L"report.txt", L"by ", L"ann@example.com", {L"report (by ann@example.com).txt"}},
      {L"report (2).txt", L"by ", L"", {L"report (1).txt", L"report (2).txt"}},
      {L"report (draft).txt", L"from ", L"", {L"report (draft) (1).txt"}},
      {L"notes", L"from ", L"Laptop", {L"notes (from Laptop)"}},
      {L".profile", L"by ", L"", {L".profile (1)"}},
      {L"(3)", L"by ", L"", {L"(3) (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ZrNameGenerator generator(c.base, c.word);
    generator.setSuffixName(c.suffix);
    for (const std::wstring& expected : c.candidates) EXPECT_EQ(generator.next(), expected);
  }
}

class ZrFsConflictNamesTest : public ::testing::Test {
 protected:
  ZrFsConflictNamesTest() {
    m_docs = m_fixture.saveFolder(L"docs", L"Docs", ZrDsId());
    m_context = m_fixture.engineContext(m_util);
  }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  ZrFsSyncContext m_context;
  std::unique_ptr<ZrFolder> m_docs;
};

ZR_THREADED_SUITE(ZrFsConflictNamesTest);

TEST_F(ZrFsConflictNamesTest, AFreeNameSkipsWhatIsTakenOnDiskAndInTheFolderButToleratesTheOwnObject) {
  ZrWorkspace laptop;
  laptop.setDsId(ZrDsId(L"/zr/12/6"));
  laptop.setName(L"Laptop");
  m_fixture.volume.save(laptop);
  m_fixture.writeFile("report (from Laptop).txt", "on disk");
  auto taken = m_fixture.saveFile(L"taken", L"report (from Laptop - 2).txt", m_docs->getDsId());
  ZrFsConflictNames names(m_context);

  std::wstring name;
  EXPECT_EQ(names.generateConflictName(L"report.txt", m_docs->getDsId(), m_fixture.path(""), laptop.getDsId(), name,
                                       ZrDsId()),
            ZrFsConflictNames::kNameFound);
  EXPECT_EQ(name, L"report (from Laptop - 3).txt");
  EXPECT_EQ(names.generateConflictName(L"report.txt", m_docs->getDsId(), m_fixture.path(""), laptop.getDsId(), name,
                                       taken->getDsId()),
            ZrFsConflictNames::kNameFound);
  EXPECT_EQ(name, L"report (from Laptop - 2).txt");
  // Two objects came to one name: neither may keep it as its free name,
  // whichever of them the folder's lookup finds first.
  auto twin = m_fixture.saveFile(L"twin", L"report (from Laptop - 2).txt", m_docs->getDsId());
  for (const ZrDsId& own : {taken->getDsId(), twin->getDsId()}) {
    SCOPED_TRACE(own.getPath());
    EXPECT_EQ(
        names.generateConflictName(L"report.txt", m_docs->getDsId(), m_fixture.path(""), laptop.getDsId(), name, own),
        ZrFsConflictNames::kNameFound);
    EXPECT_EQ(name, L"report (from Laptop - 3).txt");
  }
  // Another user's origin that the share list does not name.
  EXPECT_EQ(names.generateConflictName(L"report.txt", m_docs->getDsId(), m_fixture.path(""), ZrDsId(L"/zr/40/7"), name,
                                       ZrDsId()),
            ZrFsConflictNames::kNameFound);
  EXPECT_EQ(name, L"report (by User 40).txt");
}

TEST_F(ZrFsConflictNamesTest, GivesUpWhenEverySixtyFourCandidatesAreTaken) {
  for (int i = 1; i <= ZrFsConflictNames::kMaxCandidates; ++i) {
    m_fixture.writeFile("a (" + std::to_string(i) + ").txt", "x");
  }
  ZrFsConflictNames names(m_context);
  std::wstring name = L"unchanged";
  EXPECT_EQ(names.generateConflictName(L"a.txt", ZrDsId(), m_fixture.path(""), ZrDsId(), name, ZrDsId()),
            ZrFsConflictNames::kNoFreeName);
  EXPECT_EQ(name, L"unchanged");
}

}  // namespace
}  // namespace zrfsconflictnames_test

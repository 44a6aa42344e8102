// Bulk removal below a local folder: the records go except those of a root
// nested below; by the removal type the objects stay (a file only this
// computer has loses its object) or all go; excluding a sub-folder keeps
// the objects unless the user asked for them to go, also objects of a
// bucket the volume's removal batch refuses.

#include "sync/zrfsfileremover.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dsid/zrdsid.h"
#include "filegroup/zrfilegroup.h"
#include "filegroup/zrfileinfo.h"
#include "folder/zrfolder.h"
#include "fsinfo/zrfsinfo.h"
#include "sync/zrfssynccontext.h"
#include "sync/zrfssyncenginefixture.h"
#include "sync/zrfssyncutil.h"
#include "test_support/zrthreadedsuite.h"
#include "text/zrunicode.h"

namespace zrfsfileremover_test {
namespace {

class ZrFsFileRemoverTest : public ::testing::Test {
 protected:
  ZrFsFileRemoverTest() {
    m_context = m_fixture.engineContext(m_util);
    m_context.roots = &m_roots;

    // Docs/ with a file on the server, a file only this computer has, a
    // sub-folder with a file, and a root of its own nested below.
    m_docs = m_fixture.saveFolder(L"docs", L"Docs", ZrDsId(L"/zr/12/root"));
    m_fixture.makeDir("Docs/Sub");
    m_fixture.makeDir("Docs/Nested");
    for (const char* file : {"Docs/served.txt", "Docs/local.txt", "Docs/Sub/deep.txt", "Docs/Nested/own.txt"}) {
      m_fixture.writeFile(file, "data");
    }
    m_fixture.saveRecord("Docs", m_docs->getDsId());
    auto sub = m_fixture.saveFolder(L"sub", L"Sub", m_docs->getDsId());
    m_fixture.saveRecord("Docs/Sub", sub->getDsId());
    m_fixture.saveFile(L"served", L"served.txt", m_docs->getDsId(), L"!7_1");
    m_fixture.saveRecord("Docs/served.txt", ZrDsId(L"/zr/12/served"), L"!7_1");
    auto local = m_fixture.saveFile(L"local", L"local.txt", m_docs->getDsId(), L"!7_2");
    local->getGlobalMap()[L"!7_2"].setPresentOnServer(false);
    m_fixture.volume.save(*local);
    m_fixture.saveRecord("Docs/local.txt", local->getDsId(), L"!7_2");
    m_fixture.saveFile(L"deep", L"deep.txt", sub->getDsId(), L"!7_3");
    m_fixture.saveRecord("Docs/Sub/deep.txt", ZrDsId(L"/zr/12/deep"), L"!7_3");
    auto nested = m_fixture.saveFolder(L"nested", L"Nested", ZrDsId());
    m_fixture.saveRecord("Docs/Nested", nested->getDsId());
    m_fixture.saveRecord("Docs/Nested/own.txt", ZrDsId(L"/zr/12/own"));
    m_roots.roots.push_back({nested->getDsId(), m_fixture.path("Docs/Nested")});
  }

  bool object(const wchar_t* leaf) { return m_fixture.volume.read(ZrDsId(std::wstring(L"/zr/12/") + leaf)) != nullptr; }

  zrfstest::SyncEngineFixture m_fixture;
  ZrFsSyncUtil m_util{*m_fixture.query, m_fixture.makers};
  zrfstest::FakeRootChanges m_roots;
  ZrFsSyncContext m_context;
  std::unique_ptr<ZrFolder> m_docs;
};

ZR_THREADED_SUITE(ZrFsFileRemoverTest);

TEST_F(ZrFsFileRemoverTest, ALocalDeleteRemovesRecordsBelowButNestedRootsAndKeepsServedObjects) {
  ZrFsFileRemover remover(m_context);
  ASSERT_TRUE(remover.removeFiles(m_fixture.path("Docs"), m_docs->getDsId(), ZrFsFileRemover::kLocalDelete));

  for (const char* gone : {"Docs", "Docs/Sub", "Docs/served.txt", "Docs/local.txt", "Docs/Sub/deep.txt"}) {
    EXPECT_EQ(m_fixture.record(gone), nullptr) << gone;
  }
  EXPECT_NE(m_fixture.record("Docs/Nested"), nullptr);
  EXPECT_NE(m_fixture.record("Docs/Nested/own.txt"), nullptr);
  EXPECT_TRUE(object(L"served"));
  EXPECT_TRUE(object(L"deep"));
  EXPECT_TRUE(object(L"sub"));
  EXPECT_FALSE(object(L"local"));
  // Files on disk are not touched by the removal of records.
  EXPECT_TRUE(m_fixture.exists("Docs/served.txt"));

  EXPECT_FALSE(remover.removeFiles(m_fixture.path("Docs"), m_docs->getDsId(), ZrFsFileRemover::kLocalDelete));
}

TEST_F(ZrFsFileRemoverTest, AnExcludedSubFolderKeepsItsObjectsUnlessTheUserAskedForThemToGo) {
  ZrFsFileRemover remover(m_context);
  ASSERT_TRUE(remover.removeExcludedFiles(m_fixture.path("Docs/Sub"), ZrDsId(L"/zr/12/sub"), false));
  EXPECT_EQ(m_fixture.record("Docs/Sub/deep.txt"), nullptr);
  EXPECT_TRUE(object(L"deep"));
  EXPECT_TRUE(object(L"sub"));

  m_fixture.saveRecord("Docs/Sub", ZrDsId(L"/zr/12/sub"));
  m_fixture.saveRecord("Docs/Sub/deep.txt", ZrDsId(L"/zr/12/deep"), L"!7_3");
  ASSERT_TRUE(remover.removeExcludedFiles(m_fixture.path("Docs/Sub"), ZrDsId(L"/zr/12/sub"), true));
  EXPECT_FALSE(object(L"deep"));
  EXPECT_FALSE(object(L"sub"));
  EXPECT_TRUE(object(L"served"));
}

// A sub-folder holding objects of another user's bucket beside the user's
// own (files of a share moved in): the volume's removal batch covers one
// bucket and refuses the others' objects, which are then removed one by
// one instead of being left behind.
TEST_F(ZrFsFileRemoverTest, ObjectsTheRemovalBatchRefusesStillGoWhenTheUserAskedForThem) {
  for (const char* leaf : {"one", "two"}) {
    const std::string relative = std::string("Docs/Sub/") + leaf + ".txt";
    m_fixture.writeFile(relative, "data");
    const std::wstring id = L"/zr/13/" + zr::fromNarrow(leaf);
    m_fixture.saveFile(id, zr::fromNarrow(leaf) + L".txt", ZrDsId(L"/zr/12/sub"), L"!7_9");
    m_fixture.saveRecord(relative, ZrDsId(id), L"!7_9");
  }
  ZrFsFileRemover remover(m_context);
  ASSERT_TRUE(remover.removeExcludedFiles(m_fixture.path("Docs/Sub"), ZrDsId(L"/zr/12/sub"), true));
  for (const wchar_t* id : {L"/zr/13/one", L"/zr/13/two", L"/zr/12/deep", L"/zr/12/sub"}) {
    EXPECT_EQ(m_fixture.volume.read(ZrDsId(id)), nullptr) << id;
  }
  EXPECT_EQ(m_fixture.record("Docs/Sub/two.txt"), nullptr);
  EXPECT_TRUE(object(L"served"));
}

}  // namespace
}  // namespace zrfsfileremover_test

// The auto-linker: with only the Carryall flag the web Carryall folder is
// linked below the XDG Documents folder under its translated name and the
// mobile-photos folder is only translated; a folder already mapped on
// another computer keeps its name and is still linked here; a missing
// Pictures folder gives way to the home folder; a name matching neither
// registered old name is kept.

#include "autolink/zrautolinker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "dsid/zrdsidmanager.h"
#include "query/zrrecordchanges.h"
#include "roots/zrfsrootstestsupport.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrthreadedsuite.h"
#include "test_support/zrwaituntil.h"

namespace zrautolinker_test {
namespace {

using zrfsroots_test::kOtherWorkspace;
using zrfsroots_test::kWorkspace;

class ZrAutoLinkerTest : public zrfsroots_test::RootsFixture {
 protected:
  ZrAutoLinkerTest() {
    m_oldHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
    m_oldConfig = getenv("XDG_CONFIG_HOME") != nullptr ? getenv("XDG_CONFIG_HOME") : "";
    std::filesystem::create_directories(m_home.path("home/Docs"));
    std::filesystem::create_directories(m_home.path("config"));
    setenv("HOME", m_home.path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", m_home.path("config").c_str(), 1);
    std::ofstream(m_home.path("config/user-dirs.dirs")) << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    ZrAutoLinker::resetForTesting();
    ZrDsIdManager::instance()->getWebCarryallFolderDsId(m_carryall, zrfstest::kUserBucket);
    ZrDsIdManager::instance()->getWebMobilePhotosFolderDsId(m_photos, zrfstest::kUserBucket);
    ZrAutoLinker::registerFolderNames(L"Briefcase", L"Aktentasche", m_carryall, L"Carryall", L"Tragetasche");
    ZrAutoLinker::registerFolderNames(L"", L"", m_photos, L"Mobile Photos", L"Handyfotos");
  }
  ~ZrAutoLinkerTest() override {
    ZrAutoLinker::resetForTesting();
    setenv("HOME", m_oldHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", m_oldConfig.c_str(), 1);
  }
  std::unique_ptr<ZrRootFolder> folder(const ZrDsId& id, const std::wstring& name) {
    auto root = std::make_unique<ZrRootFolder>();
    root->setDsId(id);
    root->setName(name);
    m_volume.save(*root);
    return root;
  }
  std::unique_ptr<ZrRootFolder> stored(const ZrDsId& id) {
    std::unique_ptr<ZrDatastoreObject> read = m_volume.read(id);
    auto* root = dynamic_cast<ZrRootFolder*>(read.get());
    if (root == nullptr) return nullptr;
    read.release();
    return std::unique_ptr<ZrRootFolder>(root);
  }
  std::wstring home(const std::string& leaf) { return zr::fromNarrow(m_home.path("home/" + leaf)); }
  std::wstring pathOn(const ZrDsId& id, const ZrDsId& workspace) {
    std::wstring path;
    std::unique_ptr<ZrRootFolder> root = stored(id);
    if (root != nullptr) root->getMappings().getLocalPath(workspace, path);
    return path;
  }
  bool isStoredTranslated(const ZrDsId& id) {
    std::unique_ptr<ZrRootFolder> root = stored(id);
    return root != nullptr && root->isTranslated();
  }
  // The linker's live queries hand over the saved folders too, and the call
  // that claims a folder may be theirs: waits until its save is stored.
  static bool waitForSave(const std::function<bool()>& saved) { return zrtest::waitUntil(saved); }

  zrtest::TempDir m_home;
  std::string m_oldHome;
  std::string m_oldConfig;
  ZrDsId m_carryall;
  ZrDsId m_photos;
};

ZR_THREADED_SUITE(ZrAutoLinkerTest);

TEST_F(ZrAutoLinkerTest, OnlyTheFlaggedFoldersAreLinkedAndEachIsTranslatedOnce) {
  ZrAutoLinker::setLinkFlags(ZrAutoLinker::kLinkCarryall);
  ZrAutoLinker linker(*m_query, [] { return kWorkspace; });
  linker.start();
  linker.handleUpdate(folder(m_carryall, L"Carryall"), nullptr, false);
  linker.handleUpdate(folder(m_photos, L"Mobile Photos"), nullptr, false);
  EXPECT_TRUE(linker.isDone());
  ASSERT_TRUE(waitForSave([&] { return !pathOn(m_carryall, kWorkspace).empty() && isStoredTranslated(m_photos); }));

  std::unique_ptr<ZrRootFolder> carryall = stored(m_carryall);
  ASSERT_NE(carryall, nullptr);
  EXPECT_EQ(carryall->getName(), L"Tragetasche");
  EXPECT_TRUE(carryall->isTranslated());
  EXPECT_EQ(pathOn(m_carryall, kWorkspace), home("Docs/Tragetasche"));
  std::unique_ptr<ZrRootFolder> photos = stored(m_photos);
  ASSERT_NE(photos, nullptr);
  EXPECT_EQ(photos->getName(), L"Handyfotos");
  EXPECT_EQ(pathOn(m_photos, kWorkspace), L"");
}

TEST_F(ZrAutoLinkerTest, AFolderMappedElsewhereKeepsItsNameAndAMissingPicturesFolderGivesWayToHome) {
  ZrAutoLinker::setLinkFlags(ZrAutoLinker::kLinkCarryall | ZrAutoLinker::kLinkMobilePhotos);
  ZrAutoLinker linker(*m_query, [] { return kWorkspace; });
  linker.start();
  // Stored as it is handed over: the linker's live query delivers the
  // stored folder too, and must find the same.
  auto carryall = std::make_unique<ZrRootFolder>();
  carryall->setDsId(m_carryall);
  carryall->setName(L"Carryall");
  carryall->getMappings().addMapping(kOtherWorkspace, L"/home/other/Carryall");
  m_volume.save(*carryall);
  linker.handleUpdate(std::move(carryall), nullptr, false);
  linker.handleUpdate(folder(m_photos, L"Phone"), nullptr, false);  // neither old name: kept
  ASSERT_TRUE(
      waitForSave([&] { return !pathOn(m_carryall, kWorkspace).empty() && !pathOn(m_photos, kWorkspace).empty(); }));

  EXPECT_EQ(stored(m_carryall)->getName(), L"Carryall");
  EXPECT_EQ(pathOn(m_carryall, kWorkspace), home("Docs/Carryall"));
  EXPECT_EQ(stored(m_carryall)->getMappings().mappingCount(), 2u);  // the other computer keeps its mapping
  EXPECT_EQ(stored(m_photos)->getName(), L"Phone");
  EXPECT_TRUE(isStoredTranslated(m_photos));
  EXPECT_EQ(pathOn(m_photos, kWorkspace), home("Phone"));
}

// The folder's name comes from the datastore: it names one new folder
// below Documents, never Documents itself or a path of several folders.
TEST_F(ZrAutoLinkerTest, TheFolderNameGivesOneFolderBelowDocuments) {
  ZrAutoLinker linker(*m_query, [] { return kWorkspace; });
  struct Case {
    std::wstring name;
    std::wstring linked;  // empty: not linked
  };
  const Case cases[] = {
      {L"", L""},
      {L".", L""},
      {L"..", L""},
      {L"Work/Plans", home("Docs/Work_Plans")},
      {L"Plans 2025", home("Docs/Plans 2025")},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    std::unique_ptr<ZrRootFolder> root = folder(m_carryall, c.name);
    const bool linked = linker.linkRoot(*root, ZrAutoLinker::kDocuments);
    std::wstring path;
    root->getMappings().getLocalPath(kWorkspace, path);
    EXPECT_EQ(linked, !c.linked.empty()) << c.name;
    EXPECT_EQ(path, c.linked) << c.name;
    if (!linked) ++refused;
  }
  EXPECT_EQ(refused, 3u);
}

}  // namespace
}  // namespace zrautolinker_test

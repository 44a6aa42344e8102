// The check of local paths that come from records: which are taken and
// which are refused, and why, with a home folder made for the test, a
// configured place and symbolic links that lead out of the home folder.

#include "folder/zrlocalpathvalidator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/zrtempuserhome.h"

namespace zrlocalpathvalidator_test {
namespace {

using Verdict = ZrLocalPathValidator::Verdict;

class ZrLocalPathValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_home = m_user.whome();
    m_place = zr::fromNarrow(m_user.outside("place"));
    std::filesystem::create_directories(m_user.outside("place"));
    std::filesystem::create_directories(m_user.outside("beyond"));
    m_user.folder("Documents");
    std::filesystem::create_symlink("/etc", m_user.home() + "/etclink");
    std::filesystem::create_symlink(m_user.outside("beyond"), m_user.home() + "/beyondlink");
    std::filesystem::create_symlink(m_user.outside("place"), m_user.home() + "/placelink");
    std::filesystem::create_symlink(m_user.home() + "/Documents", m_user.outside("place") + "/docs");
  }
  void TearDown() override { ZrLocalPathValidator::clearConfiguredPlaces(); }

  zrtest::TempUserHome m_user;
  std::wstring m_home;
  std::wstring m_place;
};

TEST_F(ZrLocalPathValidatorTest, OnlyNormalPathsInAllowedPlacesAreTaken) {
  ASSERT_TRUE(ZrLocalPathValidator::addConfiguredPlace(m_place + L"/"));
  struct Case {
    std::wstring path;
    Verdict verdict;
  };
  const Case cases[] = {
      {m_home, Verdict::kAllowed},
      {m_home + L"/", Verdict::kAllowed},
      {m_home + L"/Documents/Work", Verdict::kAllowed},  // need not exist yet
      {m_home + L"/new/deeper/still", Verdict::kAllowed},
      {m_place, Verdict::kAllowed},
      {m_place + L"/Music", Verdict::kAllowed},
      {m_place + L"/docs/x", Verdict::kAllowed},      // a link back into the home folder
      {m_home + L"/placelink/x", Verdict::kAllowed},  // a link into the configured place
      {L"", Verdict::kEmpty},
      {L"Documents/Work", Verdict::kNotAbsolute},
      {L"$System$/x", Verdict::kNotAbsolute},
      {L"C:\\Users\\u1\\Documents", Verdict::kNotAbsolute},
      {m_home + L"/../elsewhere", Verdict::kNotNormal},
      {m_home + L"/Documents/..", Verdict::kNotNormal},
      {m_home + L"/./Documents", Verdict::kNotNormal},
      {m_home + L"//Documents", Verdict::kNotNormal},
      {L"/", Verdict::kSystemFolder},
      {L"/etc", Verdict::kSystemFolder},
      {L"/etc/ssh", Verdict::kSystemFolder},
      {L"/usr", Verdict::kSystemFolder},
      {L"/usr/share/doc", Verdict::kSystemFolder},
      {L"/var/lib", Verdict::kSystemFolder},
      {L"/proc/self", Verdict::kSystemFolder},
      {L"/home/someone-else-entirely", Verdict::kOutsidePlaces},
      {m_home + L"x", Verdict::kOutsidePlaces},  // a sibling sharing the prefix
      {m_home + L"/etclink", Verdict::kLinkEscapes},
      {m_home + L"/etclink/cron.d", Verdict::kLinkEscapes},
      {m_home + L"/beyondlink/new", Verdict::kLinkEscapes},
  };
  int taken = 0;
  int refused = 0;
  for (const Case& c : cases) {
    const Verdict verdict = ZrLocalPathValidator::check(c.path);
    EXPECT_EQ(verdict, c.verdict) << c.path << ": " << ZrLocalPathValidator::describe(verdict);
    EXPECT_EQ(ZrLocalPathValidator::isAllowed(c.path), verdict == Verdict::kAllowed) << c.path;
    ++(verdict == Verdict::kAllowed ? taken : refused);
  }
  EXPECT_EQ(taken, 8);
  EXPECT_EQ(refused, 20);
}

TEST_F(ZrLocalPathValidatorTest, ConfiguredPlacesMustBeOrdinaryFolders) {
  struct Case {
    std::wstring place;
    bool taken;
  };
  const Case cases[] = {
      {m_place, true},      {m_place + L"/", true},      {L"/", false},
      {L"/etc", false},     {L"/usr/local", false},      {L"/var/tmp", false},
      {L"relative", false}, {m_place + L"/../x", false}, {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ZrLocalPathValidator::addConfiguredPlace(c.place), c.taken) << c.place;
  EXPECT_EQ(ZrLocalPathValidator::configuredPlaces(), std::vector<std::wstring>{m_place});

  // Without the place, what lies in it is refused again.
  ZrLocalPathValidator::removeConfiguredPlace(m_place);
  EXPECT_FALSE(ZrLocalPathValidator::isAllowed(m_place + L"/Music"));
}

TEST_F(ZrLocalPathValidatorTest, AHomeFolderThatIsASystemFolderAllowsNothing) {
  for (const char* home : {"/", "/etc", "relative/home"}) {
    ::setenv("HOME", home, 1);
    EXPECT_FALSE(ZrLocalPathValidator::isAllowed(L"/etc/x")) << home;
    EXPECT_FALSE(ZrLocalPathValidator::isAllowed(L"/x")) << home;
  }
}

}  // namespace
}  // namespace zrlocalpathvalidator_test

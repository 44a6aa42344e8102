// The computer id from the machine id: the first file that holds one gives
// it (keyed from the machine id, which does not show in it), unreadable
// files and files without a machine id are passed over, and with none the
// id is 0 after an error line with the code of the last failure.

#include "workspace/zrfilesystemid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/zrlog.h"
#include "test_support/zrcapturingappender.h"
#include "test_support/zrtempdir.h"

namespace zrfilesystemid_test {
namespace {

constexpr char kMachineId[] = "0123abcdef4567890123456789abcdef\n";
// The first four bytes of HMAC-SHA-256 under each machine id's bytes over
// "nimbulark.comp_id".
constexpr uint64_t kMachineIdValue = 0x1534FE93u;
constexpr char kOtherId[] = "FEDCBA98765432100123456789ABCDEF";
constexpr uint64_t kOtherIdValue = 0x545EB5D1u;

// Stands for a folder in place of a file's content.
const char kFolder[] = "(a folder)";

struct Fixture {
  zrtest::TempDir dir;
  // The path of an entry of the folder: a file with the content, a folder
  // (kFolder), or nothing at all (null).
  std::string entry(const std::string& name, const char* content) const {
    const std::string path = dir.path(name);
    if (content == kFolder) {
      std::filesystem::create_directory(path);
    } else if (content != nullptr) {
      zrtest::writeFile(path, content);
    }
    return path;
  }
};

bool endsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ZrFileSystemIdTest, TheFirstFileHoldingAMachineIdGivesTheId) {
  const struct {
    const char* first;
    const char* second;
    uint64_t id;
  } cases[] = {
      {kMachineId, kOtherId, kMachineIdValue},  // the first wins
      {nullptr, kOtherId, kOtherIdValue},       // missing
      {"", kMachineId, kMachineIdValue},        // empty (an image not yet booted)
      {"uninitialized\n", kMachineId, kMachineIdValue},
      {"0123abcdef4567890123456789abcde\n", kOtherId, kOtherIdValue},    // 31 digits
      {"0123abcdef4567890123456789abcdef0\n", kOtherId, kOtherIdValue},  // 33 digits
      {"0123abcdef4567890123456789abcdeg\n", kOtherId, kOtherIdValue},   // not hexadecimal
      {"0123abcdef4567890123456789abcdef\n\n", kOtherId, kOtherIdValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first == nullptr ? "(missing)" : c.first);
    Fixture f;
    EXPECT_EQ(getFileSystemIdFrom({f.entry("a", c.first), f.entry("b", c.second)}), c.id);
  }
}

TEST(ZrFileSystemIdTest, WithoutAMachineIdTheIdIsZeroAndTheLastFailureIsLogged) {
  zrtest::LogCapture capture(zrGetLogger(L"libclient.ZrWorkspace"), ZR_LOG_ERROR);
  const struct {
    const char* first;
    const char* second;
    int code;
  } cases[] = {
      {kFolder, nullptr, 2},         // unreadable, then missing (ENOENT)
      {nullptr, kFolder, 5},         // a folder reads as access denied
      {nullptr, "not an id\n", 87},  // no machine id: invalid parameter
      {"not an id\n", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    capture.clear();
    Fixture f;
    EXPECT_EQ(getFileSystemIdFrom({f.entry("a", c.first), f.entry("b", c.second)}), 0u);
    const std::vector<std::wstring> messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(L"zrfilesystemid_posix.cpp:", 0), 0u) << messages[0];
    EXPECT_TRUE(endsWith(messages[0], L" Failed retrieving file system id with error code " + std::to_wstring(c.code)))
        << messages[0];
  }
}

}  // namespace
}  // namespace zrfilesystemid_test

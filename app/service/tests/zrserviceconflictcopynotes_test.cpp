// The service's notes of the conflict copies it made, read back as a
// restarted service reads them: a note is found for its copy, key and
// source only, texts that need escaping come back whole, and a line a
// crash tore or that does not read is dropped without losing the others
// or the notes taken after it; a note a full disk cut short leaves no part
// for the next note to be glued to.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support/zrtempdir.h"
#include "zrserviceconflictcopynotes.h"

namespace zrserviceconflictcopynotes_test {
namespace {

using Note = ZrServiceConflictCopyNotes::Note;

TEST(ZrServiceConflictCopyNotesTest, ARestartedServiceKnowsItsCopiesByIdKeyAndSourceOnly) {
  zrtest::TempDir dir;
  const std::string file = dir.file(ZrServiceConflictCopyNotes::kFileName);
  Note desk;
  desk.source = L"/zr/10000/report";
  desk.sourceReadable = true;
  desk.folders = {{L"/zr/10000/desk", L"filefolder"}, {L"/zr/10000/odd\tname\\x\n", L"gallery"}};
  Note bare;
  bare.source = L"/zr/10000/plan";
  {
    ZrServiceConflictCopyNotes notes(file);
    EXPECT_EQ(notes.load(), 0u);  // no file yet
    EXPECT_TRUE(notes.note(L"/zr/10000/1_7", L"!1_1", desk));
    EXPECT_TRUE(notes.note(L"/zr/10000/1_8", L"!2_1", bare));
  }
  // A line that does not read, then one a crash cut short.
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "/zr/10000/1_9\t!1_1\t/zr/10000/salary\tmaybe\n";
    out << "/zr/10000/1_10\t!1_1\t/zr/10000/salary\tr\t/zr/10000/desk";
  }

  ZrServiceConflictCopyNotes restarted(file);
  EXPECT_EQ(restarted.load(), 2u);
  const std::optional<Note> found = restarted.find(L"/zr/10000/1_7", L"!1_1", L"/zr/10000/report");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->sourceReadable);
  EXPECT_EQ(found->folders, desk.folders);
  const std::optional<Note> plain = restarted.find(L"/zr/10000/1_8", L"!2_1", L"/zr/10000/plan");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->sourceReadable);
  EXPECT_TRUE(plain->folders.empty());

  // A copy saved again naming another source, another key of the copy, and
  // the dropped lines are no copies of the service's.
  const struct {
    const wchar_t* replica;
    const wchar_t* key;
    const wchar_t* source;
  } unknown[] = {
      {L"/zr/10000/1_7", L"!1_1", L"/zr/10000/salary"},
      {L"/zr/10000/1_7", L"!3_1", L"/zr/10000/report"},
      {L"/zr/10000/1_9", L"!1_1", L"/zr/10000/salary"},
      {L"/zr/10000/1_10", L"!1_1", L"/zr/10000/salary"},
  };
  for (const auto& c : unknown) {
    EXPECT_FALSE(restarted.find(c.replica, c.key, c.source).has_value()) << c.replica << L":" << c.key;
  }

  // The torn line went: a note taken after it is a line of its own.
  EXPECT_TRUE(restarted.note(L"/zr/10000/1_11", L"!1_1", bare));
  ZrServiceConflictCopyNotes again(file);
  EXPECT_EQ(again.load(), 3u);
  EXPECT_TRUE(again.find(L"/zr/10000/1_11", L"!1_1", L"/zr/10000/plan").has_value());
  EXPECT_FALSE(again.find(L"/zr/10000/1_10", L"!1_1", L"/zr/10000/salary").has_value());
}

// The file may grow by a few bytes only (a disk about full): the note's
// write stops part way, and what it wrote is cut off again, so the next
// note is a line of its own and both earlier notes still read back.
TEST(ZrServiceConflictCopyNotesTest, ANoteAFullDiskCutShortLeavesNoPartBehind) {
  zrtest::TempDir dir;
  const std::string file = dir.file(ZrServiceConflictCopyNotes::kFileName);
  Note plan;
  plan.source = L"/zr/10000/plan";
  ZrServiceConflictCopyNotes notes(file);
  ASSERT_TRUE(notes.note(L"/zr/10000/1_7", L"!1_1", plan));
  const uintmax_t before = std::filesystem::file_size(file);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = before + 5;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(notes.note(L"/zr/10000/1_8", L"!1_1", plan) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the cut-short note was reported as noted";
  EXPECT_EQ(std::filesystem::file_size(file), before);

  ASSERT_TRUE(notes.note(L"/zr/10000/1_9", L"!1_1", plan));
  ZrServiceConflictCopyNotes restarted(file);
  EXPECT_EQ(restarted.load(), 2u);
  EXPECT_TRUE(restarted.find(L"/zr/10000/1_7", L"!1_1", L"/zr/10000/plan").has_value());
  EXPECT_TRUE(restarted.find(L"/zr/10000/1_9", L"!1_1", L"/zr/10000/plan").has_value());
}

}  // namespace
}  // namespace zrserviceconflictcopynotes_test

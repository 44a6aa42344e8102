#pragma once
// Kill trials of a database open that migrates (ZrDbSchemaDriver): a child
// process, the test program running one disabled test, opens a copy of an
// old database and dies by SIGKILL at a chosen point; the parent then opens
// the database again and checks that one whole, current database came out.
// This holds what such trials share: where each trial's child dies, how the
// child learns it, a migration that dies after a number of records, and the
// spawn and wait. Test code, on the test's thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "migration/zrdbschemadriver.h"
#include "record/zrrecord.h"
#include "test_support/zrspawnself.h"

namespace zrtest {

// A number from the environment, or fallback when it is unset or not
// positive.
inline int envNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : fallback;
}

// Whether anything, a dangling link included, stands at path.
inline bool pathExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Trials in one visit of every kill point.
inline constexpr int kKillTrialRounds = 9;

// Where one trial's child dies.
struct KillTrial {
  using Point = ZrDbSchemaDriver::Point;
  enum class Kind { kAfterRecords = 0, kAtPoint = 1, kNewStoreAtPoint = 2 };

  Kind kind = Kind::kAfterRecords;
  int argument = 0;    // records of the first migration, or a Point
  int occurrence = 1;  // which meeting of the point kills

  // A trial that starts without a database.
  bool fresh() const { return kind == Kind::kNewStoreAtPoint; }

  std::string describe() const {
    return "kind " + std::to_string(int(kind)) + " at " + std::to_string(argument) + " in migration " +
           std::to_string(occurrence);
  }

  // Trial n of a run over a database of records records that takes
  // migrations migrations: the rounds visit every point, record counts
  // vary by trial, and a point is met in the migration the trial picks.
  static KillTrial plan(int trial, int records, int migrations) {
    static constexpr KillTrial kRounds[] = {
        {Kind::kAfterRecords, 1},
        {Kind::kAtPoint, int(Point::kCopied)},
        {Kind::kAfterRecords, -1},  // the trial picks the count
        {Kind::kAtPoint, int(Point::kSchemaSaved)},
        {Kind::kAtPoint, int(Point::kMovedAside)},
        {Kind::kAfterRecords, 0},  // the last record
        {Kind::kAtPoint, int(Point::kMovedIn)},
        {Kind::kAtPoint, int(Point::kSwapped)},
        {Kind::kNewStoreAtPoint, int(Point::kNewStoreBuilt)},
    };
    static_assert(std::size(kRounds) == size_t{kKillTrialRounds});
    KillTrial chosen = kRounds[trial % kKillTrialRounds];
    if (chosen.kind == Kind::kAfterRecords && chosen.argument <= 0) {
      chosen.argument = chosen.argument == 0 ? records : 1 + (trial * 7919) % records;
    }
    if (chosen.kind == Kind::kAtPoint) chosen.occurrence = 1 + trial % migrations;
    return chosen;
  }
  // The child's end: the folder and trial the parent handed over in
  // variable; false when it is not set (the test then skips).
  static bool read(const char* variable, std::string& dir, KillTrial& trial) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return false;
    std::istringstream in(text);
    int kind = 0;
    in >> dir >> kind >> trial.argument >> trial.occurrence;
    trial.kind = Kind(kind);
    return true;
  }

  // The hook that kills the child at its point, for Options::atPoint; null
  // for a trial that dies after records.
  std::function<void(Point)> killAtPoint() const {
    if (kind == Kind::kAfterRecords) return nullptr;
    return [point = Point(argument), occurrence = occurrence, reached = 0](Point at) mutable {
      if (at == point && ++reached == occurrence) ::kill(::getpid(), SIGKILL);
    };
  }

  // Runs disabledTest in a child told this trial and dir through variable,
  // and waits for it; succeeds when the child died by SIGKILL.
  ::testing::AssertionResult runChild(const std::string& disabledTest, const char* variable,
                                      const std::string& dir) const {
    const std::string text =
        dir + " " + std::to_string(int(kind)) + " " + std::to_string(argument) + " " + std::to_string(occurrence);
    const pid_t child = spawnSelfTest(disabledTest, variable, text, {});
    if (child <= 0) return ::testing::AssertionFailure() << "the child did not start";
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      return ::testing::AssertionFailure() << "child status " << status;
    }
    return ::testing::AssertionSuccess();
  }
};

// A migration that migrates as Base does and kills the process after a
// number of records.
template <class Base>
class KillingMigration : public Base {
 public:
  explicit KillingMigration(int killAfter) : m_killAfter(killAfter) {}
  void migrateRecord(const ZrRecord& record) override {
    Base::migrateRecord(record);
    if (++m_count == m_killAfter) ::kill(::getpid(), SIGKILL);
  }

 private:
  const int m_killAfter;
  int m_count = 0;
};

}  // namespace zrtest

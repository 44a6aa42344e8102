#pragma once
// The user's trash in a test's own folder: while a ScopedTrashHome lives,
// the data folder the recycler puts the trash in (XDG_DATA_HOME) is the
// folder given (made if missing); its end puts the earlier value back,
// also when an assertion ends the test early.
//
// Thread safety: the environment is the process's; made and ended on the
// test's thread while no other thread recycles.

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zrtest {

class ScopedTrashHome {
 public:
  explicit ScopedTrashHome(const std::string& home) {
    ::mkdir(home.c_str(), 0700);
    if (const char* old = std::getenv("XDG_DATA_HOME")) m_saved = old;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  ~ScopedTrashHome() {
    if (m_saved.has_value()) {
      ::setenv("XDG_DATA_HOME", m_saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  ScopedTrashHome(const ScopedTrashHome&) = delete;
  ScopedTrashHome& operator=(const ScopedTrashHome&) = delete;

 private:
  std::optional<std::string> m_saved;
};

}  // namespace zrtest

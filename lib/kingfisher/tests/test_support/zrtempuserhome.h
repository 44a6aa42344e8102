#pragma once
// TempUserHome: a user's home folder for a test: $HOME and $XDG_CONFIG_HOME
// point into a temporary folder while it lives (the old values come back
// when it goes), and userDirs writes the user-dirs.dirs that xdg-user-dirs
// would. The special folders and the local path check read them on every
// use.
//
// For tests only, on the test's thread: it changes the process environment.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support/zrtempdir.h"
#include "text/zrunicode.h"

namespace zrtest {

class TempUserHome {
 public:
  TempUserHome() : m_oldHome(variable("HOME")), m_oldConfig(variable("XDG_CONFIG_HOME")) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(m_dir.path("config"));
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", m_dir.path("config").c_str(), 1);
  }
  ~TempUserHome() {
    restore("HOME", m_oldHome);
    restore("XDG_CONFIG_HOME", m_oldConfig);
  }
  TempUserHome(const TempUserHome&) = delete;
  TempUserHome& operator=(const TempUserHome&) = delete;

  std::string home() const { return m_dir.path("home"); }
  std::wstring whome() const { return zr::fromNarrow(home()); }
  // A folder below the home folder, made.
  std::wstring folder(const std::string& relative) const {
    std::filesystem::create_directories(home() + "/" + relative);
    return zr::fromNarrow(home() + "/" + relative);
  }
  // A place outside the home folder, in the same temporary folder.
  std::string outside(const std::string& relative) const { return m_dir.path(relative); }
  void userDirs(const std::string& text) const { writeFile(m_dir.path("config/user-dirs.dirs"), text); }

 private:
  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir m_dir;
  std::optional<std::string> m_oldHome;
  std::optional<std::string> m_oldConfig;
};

}  // namespace zrtest

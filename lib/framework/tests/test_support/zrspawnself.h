#pragma once
// For tests that need a second process: runs one (disabled) test of this
// test binary in a child, with one extra environment variable and the given
// descriptors placed at fixed numbers in the child. Standard output goes to
// /dev/null. Returns the child's pid, or -1 when it could not be started.

#include <spawn.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

namespace zrtest {

inline pid_t spawnSelfTest(const std::string& disabledTest, const std::string& variable, const std::string& value,
                           const std::vector<std::pair<int, int>>& fdsToChild) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : fdsToChild) posix_spawn_file_actions_adddup2(&actions, from, to);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string filter = "--gtest_filter=" + disabledTest;
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), alsoDisabled.data(), nullptr};
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back(variable + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace zrtest

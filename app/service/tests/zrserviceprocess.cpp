/*
 * Runs a program as a child process and learns about it from two sources: the files that catch its
 * output and its wait status. Starting opens fresh output files and spawns the child; the ready
 * line in standard output then supplies the ports and other key=value settings, read anew from the
 * file on each call. The child's end is collected in one place, which clears the process id and
 * fills in the exit record, so waiting, stopping and killing all agree on whether a child is left.
 */
#include "zrserviceprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "test_support/zrwaituntil.h"

namespace zrtest {
namespace {

// The shell that starts the binary with another creation mask.
constexpr char kShell[] = "/bin/sh";
// How long a stopped service may take to close its volume and exit.
constexpr auto kStopBound = std::chrono::seconds(60);

// The ready line of the output, once it is whole (with its line end); ""
// before.
std::string readyLine(const std::string& out, const std::string& prefix) {
  // The line end is searched from the match on, so a line caught half written counts as absent and
  // a port is never read with digits missing.
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return std::string();
  const size_t end = out.find('\n', at);
  if (end == std::string::npos) return std::string();
  return out.substr(at, end - at);
}

}  // namespace

ServiceProcess::~ServiceProcess() { kill(); }

// A child still running is ended first. Each run gets its own numbered files, so a ready line from
// an earlier run can't be taken for this one's.
bool ServiceProcess::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  kill();
  ++m_runs;
  m_stdoutFile = m_output.file("stdout-" + std::to_string(m_runs) + ".txt");
  m_stderrFile = m_output.file("stderr-" + std::to_string(m_runs) + ".txt");
  m_exit = Exit();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with no signal blocked, whatever this thread blocks.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string binary = m_binary;
  std::vector<std::string> argvText = {binary};
  if (m_umask) {
    // The shell sets the mask and replaces itself with the binary, which
    // gets the same arguments: only the child's mask changes.
    char mask[8];
    std::snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(*m_umask));
    // The shell takes the binary as $0 and the later arguments as "$@", so none of them is parsed
    // as shell text. Because of exec the binary keeps the spawned process id, and signals and
    // waitpid reach it directly.
    argvText = {kShell, "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\"", binary};
    binary = kShell;
  }
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers refer into argvText, which must not change before the spawn.
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t equals = entry.find('=');
    // Splits at the first '=', so a value may itself contain one: "A=b=c" gives "A" and "b=c".
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [name, value] : env) variables[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  m_pid = pid;
  return true;
}

// With WNOHANG, waitpid returns 0 while the child runs, which gives false here. Without a child
// the answer is true at once, so waits end immediately after a failed spawn.
bool ServiceProcess::reap(int options) {
  if (m_pid <= 0) return true;
  int status = 0;
  const pid_t done = ::waitpid(m_pid, &status, options);
  if (done != m_pid) return false;
  // Once collected, the id may be reused by the system, so it is forgotten before anything could
  // signal it.
  m_pid = -1;
  m_exit.exited = WIFEXITED(status);
  m_exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  return true;
}

bool ServiceProcess::waitReady() {
  bool ready = false;
  waitUntil([&] {
    ready = !readyLine(stdoutText(), m_readyPrefix).empty();
    return ready || reap(WNOHANG);
  });
  return ready && running();
}

ServiceProcess::Exit ServiceProcess::waitExit() {
  if (!waitUntil([&] { return reap(WNOHANG); }, kStopBound)) {
    kill();
    // Set after the kill, whose reap fills in the other fields: a timeout normally reports exited
    // false and status 9 (SIGKILL).
    m_exit.timedOut = true;
  }
  return m_exit;
}

ServiceProcess::Exit ServiceProcess::stop() {
  if (m_pid > 0) ::kill(m_pid, SIGTERM);
  return waitExit();
}

void ServiceProcess::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  // Blocks until the child has ended, leaving no zombie.
  reap(0);
}

std::string ServiceProcess::stdoutText() const { return readFile(m_stdoutFile); }

std::string ServiceProcess::stderrText() const { return readFile(m_stderrFile); }

size_t ServiceProcess::countStdoutLines(const std::string& text) const {
  std::istringstream in(stdoutText());
  size_t count = 0;
  // The comparison adds 0 or 1, so a line holding the text twice counts once.
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

std::string ServiceProcess::readyValue(const std::string& key) const {
  const std::string line = readyLine(stdoutText(), m_readyPrefix);
  if (line.empty()) return std::string();
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    // The '=' is part of the match, so a key that merely begins another one isn't taken for it.
    // For "tls_port=4433" the key has 8 characters and the value starts at 9, giving "4433".
    if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
  }
  return std::string();
}

uint16_t ServiceProcess::tlsPort() const {
  const std::string text = readyValue("tls_port");
  return text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
}

uint16_t ServiceProcess::plainPort() const {
  const std::string text = readyValue("plain_port");
  return text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
}

uint16_t ServiceProcess::wipeStatusPort() const {
  const std::string text = readyValue("wipe_status_port");
  return text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
}

uint16_t ServiceProcess::updatePort() const {
  const std::string text = readyValue("update_port");
  return text.empty() ? 0 : static_cast<uint16_t>(std::stoi(text));
}

}  // namespace zrtest

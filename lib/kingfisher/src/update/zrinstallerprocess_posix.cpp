#include "update/zrinstallerprocess.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "text/zrunicode.h"

extern char** environ;

namespace {
namespace installerprocess {

// The spawn's file actions and attributes, released whatever happens.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_actionsMade = posix_spawn_file_actions_init(&m_actions) == 0;
    m_attributesMade = posix_spawnattr_init(&m_attributes) == 0;
  }
  ~SpawnSetup() {
    if (m_actionsMade) posix_spawn_file_actions_destroy(&m_actions);
    if (m_attributesMade) posix_spawnattr_destroy(&m_attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The descriptor stays open across the exec (dup2 onto itself clears
  // close-on-exec in the child only); a session of its own, default signal
  // handling and no blocked signal. 0 or an error number.
  int prepare(int programFd) {
    if (!m_actionsMade || !m_attributesMade) return ENOMEM;
    if (const int error = posix_spawn_file_actions_adddup2(&m_actions, programFd, programFd)) return error;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (const int error = posix_spawnattr_setsigmask(&m_attributes, &none)) return error;
    if (const int error = posix_spawnattr_setsigdefault(&m_attributes, &all)) return error;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    return posix_spawnattr_setflags(&m_attributes, flags);
  }
  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attributes() const { return &m_attributes; }

 private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attributes{};
  bool m_actionsMade = false;
  bool m_attributesMade = false;
};

}  // namespace installerprocess
}  // namespace

pid_t ZrInstallerProcess::start(int programFd, const std::vector<std::wstring>& args, int& error) {
  error = 0;
  if (programFd < 0 || args.empty()) {
    error = EINVAL;
    return -1;
  }
  std::vector<std::string> texts;
  texts.reserve(args.size());
  texts.push_back(zr::toSystemPath(args[0]));
  for (size_t i = 1; i < args.size(); ++i) texts.push_back(zr::toStandardUtf8(args[i]));
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  installerprocess::SpawnSetup setup;
  if ((error = setup.prepare(programFd)) != 0) return -1;
  const std::string program = "/proc/self/fd/" + std::to_string(programFd);
  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  return error == 0 ? pid : -1;
}

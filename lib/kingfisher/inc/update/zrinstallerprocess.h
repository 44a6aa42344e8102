#pragma once
// ZrInstallerProcess: starts a downloaded installer from its open
// descriptor (posix_spawn of "/proc/self/fd/<n>", the descriptor kept open
// in the child so that an interpreter can read a script through it), with
// an argument vector: no shell and no command line joined from text. The
// child inherits the environment and standard streams, starts in a session
// of its own (so it outlives the client, which ends right after) with no
// signal blocked, and is not waited for.
//
// Thread safety: any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ZrInstallerProcess {

// The child's process id, or -1 with error set to the errno of the failure.
// args[0] is the name the program sees as its own.
pid_t start(int programFd, const std::vector<std::wstring>& args, int& error);

}  // namespace ZrInstallerProcess

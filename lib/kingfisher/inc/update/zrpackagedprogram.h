#pragma once
// zrIsPackageManagedProgram: whether the program at the path was installed
// by the system's package manager, and so is never replaced in place by
// its own update: it lies below /usr (not /usr/local, the administrator's
// own) and its file belongs to root. zrRunningProgramPath: the running
// program's own path (/proc/self/exe), empty when it cannot be read.
//
// Thread safety: any thread.

#include <string>

bool zrIsPackageManagedProgram(const std::string& programPath);
std::string zrRunningProgramPath();

#pragma once
// The platform half of ZrFsWiper (zrfswiperfolder_posix.cpp): whether a path
// is a folder itself (not a symbolic link to one) and which file system
// holds it. Internal to the wiper.

#include <cstdint>
#include <string>

namespace zrfswiperfolder {

// 0 with the device of the folder at path; the not-found codes when it is
// missing; the access-denied code when it is a link or not a folder.
int realFolderDevice(const std::wstring& path, uint64_t& device);

}  // namespace zrfswiperfolder

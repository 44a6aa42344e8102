#pragma once
// ZrServiceFileWriter: writes the files of the service's data folder whole
// or not at all: the content goes to a temporary file in the same folder
// with the final mode set before the first byte, is synced, then renamed
// over the name, and the folder is synced. A start cut short leaves either
// no file or the complete one, never a torn key or configuration.
// append adds to a journal instead: a line written in one write and synced.
//
// Thread safety: no state; any thread may call.

#include <sys/types.h>
#include <string>

class ZrServiceFileWriter {
 public:
  // Mode of every file of the data folder: only the service's user may
  // read it (keys, certificates, configuration).
  static constexpr mode_t kPrivateMode = 0600;

  // Writes content to path with mode. Throws std::runtime_error naming the
  // path and the system's error; the temporary file is removed then.
  static void write(const std::string& path, const std::string& content, mode_t mode);

  // Appends content to path in one write (appends of other threads do not
  // interleave with it) and syncs it; a missing file is made with mode, and
  // its folder synced. Throws std::runtime_error naming the path and the
  // system's error; a part a failed write left is cut off again when
  // nothing was appended after it (a crash may still leave a torn last
  // line).
  static void append(const std::string& path, const std::string& content, mode_t mode);
};

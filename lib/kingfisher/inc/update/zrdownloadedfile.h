#pragma once
// ZrDownloadedFile: a file the update manager downloaded into its private
// folder, held open: the descriptor it was written through and, once
// reopenForReading has run, a read-only descriptor of the same file in its
// place (a file still open for writing cannot be started). What is checked
// and started is this open file, reached as descriptorPath(), never the name
// in the folder again, so a file put in its place later changes nothing.
//
// Thread safety: none; one thread (the update manager's) uses a file.

#include <string>

class ZrDownloadedFile {
 public:
  ZrDownloadedFile() = default;
  // Takes the descriptor (owned from now on) of the file at path.
  ZrDownloadedFile(int fd, std::wstring path) : m_fd(fd), m_path(std::move(path)) {}
  ~ZrDownloadedFile();
  ZrDownloadedFile(ZrDownloadedFile&& other) noexcept;
  ZrDownloadedFile& operator=(ZrDownloadedFile&& other) noexcept;
  ZrDownloadedFile(const ZrDownloadedFile&) = delete;
  ZrDownloadedFile& operator=(const ZrDownloadedFile&) = delete;

  bool isOpen() const { return m_fd >= 0; }
  int descriptor() const { return m_fd; }
  // Where the file was made (for logs and the started program's name).
  const std::wstring& path() const { return m_path; }
  // "/proc/self/fd/<descriptor>": the open file itself, whatever its name
  // holds now.
  std::wstring descriptorPath() const;
  // Replaces the descriptor with a read-only one of the same file and
  // closes the writer. 0 or the errno of the failure (the file is then
  // closed).
  int reopenForReading();
  // Closes the descriptor.
  void reset();

 private:
  int m_fd = -1;
  std::wstring m_path;
};

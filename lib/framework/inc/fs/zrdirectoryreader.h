#pragma once
// ZrDirectoryReader: lists the entries of one folder, a block of entries per
// system call, each with its status (kind 2: size, times, attributes, inode;
// symbolic links are not followed). "." and ".." are never delivered.
//
// Owned by one user on one thread; not copied. Closed after construction;
// open() (again) starts over from the first entry.

#include <memory>
#include <string>

#include "fs/zrfilestat.h"

class ZrDirectoryReader {
 public:
  static constexpr size_t kBlockSize = 8192;

  explicit ZrDirectoryReader(std::wstring directory);
  ~ZrDirectoryReader();
  ZrDirectoryReader(const ZrDirectoryReader&) = delete;
  ZrDirectoryReader& operator=(const ZrDirectoryReader&) = delete;

  // Opens the folder and fetches the first entry. Returns 0 or an error code.
  int open();
  // Steps to the next entry; true when one is available. error becomes 0, or
  // the code of a failed read (the listing then ends).
  bool next(int& error);
  // The current entry's path: the directory, '/' when needed, the name.
  const std::wstring& getFullPath();
  const std::wstring& getName() const { return m_name; }
  const ZrFileStat& getStatus() const { return m_status; }
  const std::wstring& getDirectory() const { return m_directory; }
  bool isOpen() const { return m_fd >= 0; }
  void close();

 private:
  bool readBlock(bool restart, int& error);
  bool fetch(int& error);

  std::wstring m_directory;
  int m_fd = -1;
  std::unique_ptr<char[]> m_block;
  size_t m_blockLength = 0;
  size_t m_position = 0;
  bool m_hasNext = false;
  ZrFileStat m_status;
  std::wstring m_name;
  std::wstring m_fullPath;
  bool m_started = false;
  bool m_firstEmpty = false;
};

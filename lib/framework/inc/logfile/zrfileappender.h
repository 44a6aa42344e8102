#pragma once
// ZrFileAppender: keeps a logger's lines in a UTF-8 log file.
//
// Each line is written and flushed before write() returns. Once the text
// written reaches the maximum size, the next write first rotates: the file
// ends with "[Rotating log]", is renamed to "<file>.1" (replacing the previous
// one) and a new file is started with "[Log rotated]". A maximum size of 0 or
// less never rotates. With backups configured, every rotated file is handed
// to a ZrLogBackupper, which keeps that many dated gzip backups. If the rename
// fails, writing goes on in the same file, marked "[Log rotate failed]", and
// the next attempt comes after another maximum size of text. When the path
// no longer names the file being written (it could not be opened, or was
// deleted or rotated away by another appender or process), the rotation's
// turn opens the path afresh instead of renaming anything.
//
// A new log file is made owner read and write only (0600), whatever the
// umask: its lines are its user's business.
// A file that cannot be opened loses its lines silently; writes never throw.
// An appender made with FinalLink::Refuse never opens its file through a
// symbolic link: the open itself refuses a link as the last component (so
// no link can be slipped in between a check and the open), and the lines are
// lost as for any file that cannot be opened.
// Sizes are counted in characters (bytes for ASCII text).
//
// Thread-safety: like every appender, called only from its logger's dispatch
// under the logger's lock; no lock of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/zrlogappender.h"
#include "logfile/zrfileoutputstream.h"

class ACE_FILE_IO;
class ZrLogBackupper;

class ZrFileAppender : public ZrStreamAppender {
 public:
  // Whether the log file may be reached through a symbolic link.
  enum class FinalLink { Follow, Refuse };

  // maxSize: rotation size in characters (<= 0: never). numBackups: compressed
  // backups to keep (0: only the uncompressed ".1" file).
  ZrFileAppender(std::wstring fileName, int64_t maxSize, int numBackups, FinalLink finalLink = FinalLink::Follow);
  ~ZrFileAppender() override;
  ZrFileAppender(const ZrFileAppender&) = delete;
  ZrFileAppender& operator=(const ZrFileAppender&) = delete;

  void write(std::wstring_view line) override;
  // Asks the system to write the file's data to the disk.
  void flush() override;

  const std::wstring& fileName() const { return m_fileName; }
  // The file's length when opened plus the characters written since.
  int64_t sizeCount() const { return m_sizeCount; }
  bool hasBackupper() const { return m_backupper != nullptr; }
  int64_t maxSize() const { return m_maxSize; }
  int numBackups() const { return m_numBackups; }
  FinalLink finalLink() const { return m_finalLink; }

 private:
  void openFile();
  void rotate();
  void writeText(std::wstring_view text);

  std::unique_ptr<ACE_FILE_IO> m_file;
  ZrFileOutputStream m_fileStream;
  std::wstring m_fileName;
  int64_t m_rotationThreshold;
  int64_t m_maxSize;
  int64_t m_sizeCount = 0;
  int m_numBackups;
  FinalLink m_finalLink;
  // Set while rotate runs; lines logged meanwhile do not rotate again.
  bool m_rotating = false;
  std::unique_ptr<ZrLogBackupper> m_backupper;
};
